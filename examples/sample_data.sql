-- Sample data of the example project: a small shop with customers,
-- products and three months of orders (January to March 2024). Safe to
-- load again: it replaces its own tables. Loads into the first schema of
-- the search path, so a caller can keep it apart with `set search_path`.

set client_min_messages = warning;
drop table if exists order_lines, orders, products, customers;

create table customers (
  id integer primary key,
  name text not null,
  email text not null,
  region_code text not null,
  signed_up date not null
);

create table products (
  id integer primary key,
  name text not null,
  category text not null,
  price numeric(10, 2) not null
);

create table orders (
  id integer primary key,
  customer_id integer not null references customers,
  region_code text not null,
  ordered_on date not null,
  ordered_at timestamptz not null,
  amount numeric(12, 2) not null,
  note text
);

create table order_lines (
  order_id integer not null references orders,
  product_id integer not null references products,
  quantity integer not null,
  primary key (order_id, product_id)
);

insert into customers values
  (1, 'Ada Lovelace', 'ada@example.com', 'N', '2023-11-02'),
  (2, 'Grace Hopper', 'grace@example.com', 'S', '2023-12-14'),
  (3, 'Émile Durand', 'emile@example.com', 'E', '2024-01-05'),
  (4, 'Søren Kierkegaard', 'soren@example.com', 'W', '2024-01-20'),
  (5, 'Mary "Molly" Brown', 'molly@example.com', 'N', '2024-02-11'),
  (6, 'Chen, Wei', 'wei@example.com', 'E', '2024-03-01');

insert into products values
  (1, 'Tea, green', 'drinks', 4.50),
  (2, 'Coffee beans', 'drinks', 12.90),
  (3, 'Notebook', 'stationery', 3.25),
  (4, 'Fountain pen', 'stationery', 28.00),
  (5, 'Mug', 'kitchen', 9.99);

-- 90 orders, one a day from 1 January 2024, spread over the customers;
-- their lines come from the products below, and each order's amount is
-- the sum of its lines.
insert into orders (id, customer_id, region_code, ordered_on, ordered_at, amount, note)
select g,
       c.id,
       c.region_code,
       date '2024-01-01' + (g - 1),
       timestamptz '2024-01-01 09:30:00+00' + (g - 1) * interval '1 day' + (g % 7) * interval '1 hour',
       0,
       case when g % 10 = 0 then 'gift wrap' end
from generate_series(1, 90) g
join customers c on c.id = 1 + (g * 7) % 6;

insert into order_lines (order_id, product_id, quantity)
select o.id, p.id, 1 + (o.id + p.id) % 3
from orders o
join products p on (o.id + p.id) % 3 = 0 or p.id = 1 + o.id % 5;

update orders o
set amount = t.total
from (select l.order_id, sum(l.quantity * p.price) as total
      from order_lines l join products p on p.id = l.product_id
      group by l.order_id) t
where t.order_id = o.id;
