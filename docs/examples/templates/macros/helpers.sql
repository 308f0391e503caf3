{% macro active_regions() %}
{%- set result = run_query("select code from regions where active") -%}
{{ result.column('code') | join(', ') }}
{%- endmacro %}

{% macro column_list(relation) %}
{%- for c in columns(relation) %}{{ c.name }}{{ ', ' if not loop.last }}{% endfor -%}
{%- endmacro %}
