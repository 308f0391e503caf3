select region, sum(amount) as revenue
from orders
where {{ in_region('region') }}
  and ordered_at >= '{{ run.date.prev_month.first_day }}'
  and ordered_at <  '{{ run.date.month_start }}'
group by region
