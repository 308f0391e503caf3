/*
 * Runs `serve` and exits with status 0 when it returns.
 */
#include "plugins/format-xlsx/xlsx.h"

int main() { qel_format_xlsx::serve(); }
