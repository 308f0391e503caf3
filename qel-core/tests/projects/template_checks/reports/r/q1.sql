-- run.report written outside any segment is plain SQL
select '{{ run.date.prev_month }}', '{{ run.now.hour }}', '{{ x.run.foo }}'
     , '{{ run.date.last_month }}'
     , '{{ run.datee }}'
     , '{{ env_var("QEL_TEST_UNSET_VAR") }}'
     , '{{ env_var("QEL_TEST_UNSET_VAR", "x") }}'
     , '{{ env_var(name) }}'
     , '{{ env_var("PATH") }}'
     , '{{ var("region") }}', '{{ var("missing_var") }}', '{{ var("with_default", 1) }}'
     , {{ used() }}
from {{ ref('shared') }}
