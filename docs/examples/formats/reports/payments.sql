select account, payee, amount, paid_on, note from payments
