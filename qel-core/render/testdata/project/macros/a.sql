{% macro greet(n) %}hello {{ n }}{% endmacro %}
{% macro postgres__trunc(c) %}date_trunc({{ c }}){% endmacro %}
