select {{ caller_var }}
