{%- set month = period('this_month', as_of=var('report_month')) -%}
-- Orders from {{ month.first_day }} to {{ month.last_day }}.
select r.name as region,
       r.manager,
       count(*) as orders,
       {{ money('sum(o.amount)') }} as revenue
from orders o
join {{ ref('regions') }} r on r.code = o.region_code
where o.ordered_on between date '{{ month.first_day }}' and date '{{ month.last_day }}'
  and o.amount >= {{ var('min_amount') }}
group by r.name, r.manager
order by r.name
