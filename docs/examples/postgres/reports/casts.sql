select id,
       tags::text        as tags,       -- an array
       duration::text    as duration,   -- an interval
       price::numeric    as price,      -- money
       client_ip::text   as client_ip   -- inet
from events
