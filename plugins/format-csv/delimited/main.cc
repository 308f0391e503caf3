/*
 * Serves the shared Delimited format plugin under the name `delimited`.
 */
#include "plugins/format-csv/delimited.h"

int main() { qel_format_csv::serve("delimited"); }
