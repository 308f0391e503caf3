/*
 * Hands the process over to the plugin's serve loop for good.
 */
#include "plugins/format-parquet/parquet.h"

int main() { qel_format_parquet::serve(); }
