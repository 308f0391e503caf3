select '{{ run.bogus }}', '{{ var("ref_var") }}' from {{ ref('shared') }}
