// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Clang's thread-safety attributes, so the compiler checks which lock guards
// what (-Wthread-safety). Other compilers see nothing.
#if defined(__clang__)
#define DOVRIN_TSA(x) __attribute__((x))
#else
#define DOVRIN_TSA(x)
#endif

#define DOVRIN_CAPABILITY(name) DOVRIN_TSA(capability(name))
#define DOVRIN_SCOPED_CAPABILITY DOVRIN_TSA(scoped_lockable)
#define DOVRIN_GUARDED_BY(m) DOVRIN_TSA(guarded_by(m))
#define DOVRIN_PT_GUARDED_BY(m) DOVRIN_TSA(pt_guarded_by(m))
#define DOVRIN_ACQUIRED_BEFORE(...) DOVRIN_TSA(acquired_before(__VA_ARGS__))
#define DOVRIN_ACQUIRED_AFTER(...) DOVRIN_TSA(acquired_after(__VA_ARGS__))
#define DOVRIN_REQUIRES(...) DOVRIN_TSA(requires_capability(__VA_ARGS__))
#define DOVRIN_ACQUIRE(...) DOVRIN_TSA(acquire_capability(__VA_ARGS__))
#define DOVRIN_RELEASE(...) DOVRIN_TSA(release_capability(__VA_ARGS__))
#define DOVRIN_TRY_ACQUIRE(...) DOVRIN_TSA(try_acquire_capability(__VA_ARGS__))
#define DOVRIN_EXCLUDES(...) DOVRIN_TSA(locks_excluded(__VA_ARGS__))
#define DOVRIN_ASSERT_CAPABILITY(x) DOVRIN_TSA(assert_capability(x))
#define DOVRIN_RETURN_CAPABILITY(x) DOVRIN_TSA(lock_returned(x))
#define DOVRIN_NO_THREAD_SAFETY_ANALYSIS DOVRIN_TSA(no_thread_safety_analysis)
