// Internal invariants checked in debug builds. VK_DCHECK(cond) aborts with
// the condition and its place when cond is false and VK_DEBUG_CHECKS is
// defined (debug and sanitizer builds); otherwise it compiles to nothing and
// cond is not evaluated. For things that cannot happen unless the code
// itself is wrong, never for input.
#pragma once

#if defined(VK_DEBUG_CHECKS)
#include <cstdio>
#include <cstdlib>
#define VK_DCHECK(cond)                                                                    \
  ((cond) ? (void)0                                                                        \
          : (std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond), \
             std::abort()))
#else
#define VK_DCHECK(cond) ((void)0)
#endif
