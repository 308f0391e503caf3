-- back
select * from {{ ref('ping') }}
