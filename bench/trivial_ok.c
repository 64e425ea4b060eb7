/* Start-up baseline: the least a C program linked to the C library does. */
#include <stdio.h>

int main(void)
{
    puts("OK");
    return 0;
}
