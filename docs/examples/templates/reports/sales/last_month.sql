-- {{ run.report }} for {{ run.date.prev_month }}, run at {{ run.now.iso }} on {{ target.host }}
select *
from orders
where ordered_at >= '{{ period('last_month').start }}'
  and ordered_at <  '{{ period('last_month').next.start }}'
  and region = '{{ var('region', 'eu') }}'
