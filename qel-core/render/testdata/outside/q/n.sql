{% macro n() %}q n{% endmacro %}
