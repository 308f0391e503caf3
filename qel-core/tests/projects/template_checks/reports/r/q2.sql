{% if x %}
select '{{ env_var("QEL_TEST_UNSET_VAR") }}', '{{ run.nope }}'
