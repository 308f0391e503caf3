select {{ fails() }}
