/*
 * Hands control to the serve loop, which never returns, so main has no exit code to give.
 */
#include "plugins/format-fixed_width/fixed_width.h"

int main() { qel_format_fixed_width::serve(); }
