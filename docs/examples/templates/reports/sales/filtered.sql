select *
from sales
where region in ({% for r in var('regions')|split(',') %}'{{ r|trim }}'{{ ',' if not loop.last }}{% endfor %})
  and amount between {{ var('limits')|min }} and {{ var('limits')|max }}
