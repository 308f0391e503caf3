{% macro m() %}pkg m{% endmacro %}
{% macro default__only(c) %}pkg_only({{ c }}){% endmacro %}
{% macro postgres__trunc(c) %}pkg_trunc({{ c }}){% endmacro %}
