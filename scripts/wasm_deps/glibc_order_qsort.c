/* qsort for the WebAssembly libimagequant, ordering as the native build's C library does.
 *
 * libimagequant sorts with qsort under comparators that never answer "equal" (its palette's
 * popularity order answers 1 for a tie), so the order that a tie takes is whatever the sort's
 * own steps make of it. The native build runs on glibc (Debian 12: 2.36), whose qsort is a
 * top-down merge sort: the first half of n elements is n / 2 of them, each half is sorted, and
 * a merge takes from the first half while the comparator answers at most 0. emscripten's C
 * library (musl) sorts another way, which picks other palettes. This is that merge sort, written
 * here, so that both builds give ties the same place. */
#include <stdlib.h>
#include <string.h>

typedef int (*compare_fn)(const void *, const void *);

static void merge_sort(char *base, size_t count, size_t size, compare_fn compare, char *scratch)
{
    if (count <= 1) return;
    const size_t first_count = count / 2;
    char *first = base;
    char *second = base + first_count * size;
    size_t first_left = first_count;
    size_t second_left = count - first_count;
    merge_sort(first, first_left, size, compare, scratch);
    merge_sort(second, second_left, size, compare, scratch);

    char *out = scratch;
    while (first_left > 0 && second_left > 0) {
        if (compare(first, second) <= 0) {
            memcpy(out, first, size);
            first += size;
            --first_left;
        } else {
            memcpy(out, second, size);
            second += size;
            --second_left;
        }
        out += size;
    }
    /* What is left of the first half goes after the merged part; what is left of the second
     * half is already in place. */
    if (first_left > 0) memcpy(out, first, first_left * size);
    memcpy(base, scratch, (count - second_left) * size);
}

void glibc_order_qsort(void *base, size_t count, size_t size, compare_fn compare)
{
    if (count <= 1 || size == 0) return;
    char *scratch = malloc(count * size);
    if (scratch == NULL) abort(); /* libimagequant sorts at most a palette or a few thousand entries */
    merge_sort(base, count, size, compare, scratch);
    free(scratch);
}
