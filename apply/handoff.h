// Waiting for a flag that another thread sets, cheap under Wine, where an event's wake is
// a round trip to its server (about as long as hashing a piece, or decoding a short delta
// segment): the waiter looks at the flag between yields, and only after HANDOFF_YIELDS of
// them sleeps on an event, which the setter sets only when the waiter says it sleeps. A
// flag is a LONG that only these calls read and write; one waiter to a waker.
#pragma once
#include <windows.h>

enum { HANDOFF_YIELDS = 1000 };

struct Waker {
    volatile LONG sleeping;  // 1: the waiter sleeps on `wake`, or is about to
    HANDLE wake;             // auto-reset
};

// 0 when there is no event for it.
int StartWaker(Waker* waker);
void EndWaker(Waker* waker);
int IsFlagSet(const volatile LONG* flag);
void ClearFlag(volatile LONG* flag);
// Sets `flag` and wakes the waiter if it sleeps.
void SetFlag(Waker* waker, volatile LONG* flag);
// Returns once `flag` or `orFlag` (null: none) is set.
void WaitForFlag(Waker* waker, const volatile LONG* flag, const volatile LONG* orFlag);
