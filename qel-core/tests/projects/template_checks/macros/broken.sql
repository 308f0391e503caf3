{% macro broken() %}
  {% if x %}
{% endmacro %}
