-- header
{% set n = 3 %}
delete from t
