#include "handoff.h"

int StartWaker(Waker* waker)
{
    waker->sleeping = 0;
    waker->wake = CreateEventA(NULL, FALSE, FALSE, NULL);
    return waker->wake != NULL;
}

void EndWaker(Waker* waker)
{
    if (waker->wake) CloseHandle(waker->wake);
    waker->wake = NULL;
}

int IsFlagSet(const volatile LONG* flag)
{
    return InterlockedCompareExchange((volatile LONG*)flag, 0, 0) != 0;
}

void ClearFlag(volatile LONG* flag)
{
    InterlockedExchange(flag, 0);
}

// Set before the look at `sleeping`: either the waiter sees the flag when it looks once
// more before it sleeps, or the setter sees it sleeping and wakes it. A wake it no longer
// needs only makes its next sleep end at once, and it looks again.
void SetFlag(Waker* waker, volatile LONG* flag)
{
    InterlockedExchange(flag, 1);
    if (IsFlagSet(&waker->sleeping)) SetEvent(waker->wake);
}

static int IsEitherSet(const volatile LONG* flag, const volatile LONG* orFlag)
{
    return IsFlagSet(flag) || (orFlag && IsFlagSet(orFlag));
}

void WaitForFlag(Waker* waker, const volatile LONG* flag, const volatile LONG* orFlag)
{
    for (int yields = 0; !IsEitherSet(flag, orFlag); yields++) {
        if (yields < HANDOFF_YIELDS) {
            SwitchToThread();
            continue;
        }
        InterlockedExchange(&waker->sleeping, 1);
        if (!IsEitherSet(flag, orFlag)) WaitForSingleObject(waker->wake, INFINITE);
        InterlockedExchange(&waker->sleeping, 0);
    }
}
