// Counts every heap allocation the process makes, for allocations-per-cycle figures.
#pragma once

#include <cstdint>

// Calls to malloc, calloc and realloc so far; operator new and g_malloc land
// there too.
std::uint64_t allocation_count();

// False when the counting allocator did not take the place of the C
// library's, so that a count of zero cannot pass for a result.
bool allocation_counting_works();
