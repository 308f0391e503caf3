select id, customer, amount from orders
