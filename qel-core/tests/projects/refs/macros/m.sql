{% macro m() %}
{{ ref('helper') }} {{ ref('ghost') }}
{% endmacro %}
