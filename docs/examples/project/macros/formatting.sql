{% macro in_region(column) %}{{ column }} = '{{ var('region') }}'{% endmacro %}
