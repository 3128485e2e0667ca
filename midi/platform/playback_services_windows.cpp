// Windows: the playback's clock, waits, console events and thread priority.
#include <windows.h>

#include <io.h>

#include <atomic>
#include <cstdio>

#include "playback_services.h"

// Ctrl-C, Ctrl-Break and closing the console arrive on a thread of their own;
// the handler records them and wakes the playback's wait. Waits use a
// high-resolution waitable timer where the system has one, else the default
// timer at 1 ms resolution for the length of the playback: the default
// 15.6 ms tick would stretch every wait.
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

constexpr int interruptSignal = 2;  // SIGINT
constexpr int breakSignal = 21;     // SIGBREAK
constexpr int closeSignal = 1;      // the console went away, as SIGHUP

std::atomic<int> caught{0};
// Once the run's result is final, console events are taken and forgotten.
std::atomic<bool> settled{false};
bool handlerInstalled = false;
HANDLE wake = nullptr;
HANDLE finished = nullptr;
HANDLE timer = nullptr;
bool coarseTimer = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT: signal = interruptSignal; break;
    case CTRL_BREAK_EVENT: signal = breakSignal; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signal = closeSignal; break;
    default: return FALSE;
  }
  if (settled) return TRUE;
  int none = 0;
  caught.compare_exchange_strong(none, signal);
  SetEvent(wake);
  // The process ends when this handler returns from a close: give the
  // playback the time to release its notes and close the device first.
  if (signal == closeSignal) WaitForSingleObject(finished, 3000);
  return TRUE;
}

std::int64_t frequency() {
  static const std::int64_t ticks = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  return ticks;
}

constexpr std::int64_t spinNanos = 500000;

}  // namespace

void beginInterruptWatch() {
  caught = 0;
  settled = false;
  wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  coarseTimer = timer == nullptr;
  if (coarseTimer) {
    timeBeginPeriod(1);
    timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  }
  if (!handlerInstalled) handlerInstalled = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

int endInterruptWatch() {
  settled = true;
  const int late = caught.exchange(0);
  SetEvent(finished);
  if (coarseTimer) timeEndPeriod(1);
  for (HANDLE* h : {&timer, &wake, &finished}) {
    if (*h != nullptr) CloseHandle(*h);
    *h = nullptr;
  }
  return late;
}

namespace {

bool virtualClock = false;
std::int64_t virtualNow = 0;

std::int64_t realClockNanos() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::int64_t ticks = now.QuadPart;
  return ticks / frequency() * 1000000000 + ticks % frequency() * 1000000000 / frequency();
}

}  // namespace

std::int64_t clockNanos() { return virtualClock ? virtualNow : realClockNanos(); }

void useVirtualClock(bool on) {
  if (on && !virtualClock) virtualNow = realClockNanos();
  virtualClock = on;
}

void advanceVirtualClock(std::int64_t nanos) { virtualNow += nanos; }

int waitUntil(std::int64_t deadline) {
  if (virtualClock) {  // a signal that came first ends the wait before its deadline
    const int signal = caught;
    if (signal == 0 && deadline > virtualNow) virtualNow = deadline;
    return signal;
  }
  for (;;) {
    if (caught != 0) return caught;
    const std::int64_t left = deadline - clockNanos();
    if (left <= 0) return 0;
    if (left <= spinNanos || timer == nullptr) {
      YieldProcessor();
      continue;
    }
    LARGE_INTEGER due;
    due.QuadPart = -(left - spinNanos) / 100;  // relative, in 100 ns units
    SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
    const HANDLE handles[] = {timer, wake};
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  }
}

int pendingInterrupt() { return caught; }

int openWake() { return -1; }
void wakeUp(int) {}
void closeWake(int) {}
int openTimerWake() { return -1; }
void armTimerWake(int, std::int64_t) {}

int waitForWake(int, std::int64_t nanos) { return sleepFor(nanos); }

int sleepFor(std::int64_t nanos) {
  if (caught == 0 && nanos > 0 && virtualClock) virtualNow += nanos;
  if (caught != 0 || nanos <= 0 || timer == nullptr || virtualClock) return caught;
  LARGE_INTEGER due;
  due.QuadPart = -nanos / 100;  // relative, in 100 ns units
  SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
  const HANDLE handles[] = {timer, wake};
  WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  return caught;
}

void waitForWakeThroughSignals(int, std::int64_t nanos) { sleepThroughSignals(nanos); }

void sleepThroughSignals(std::int64_t nanos) {
  if (nanos <= 0) return;
  if (virtualClock) {
    virtualNow += nanos;
    return;
  }
  Sleep(static_cast<DWORD>((nanos + 999'999) / 1'000'000));
}

const char* interruptName(int signal) {
  switch (signal) {
    case interruptSignal: return "Ctrl-C";
    case breakSignal: return "Ctrl-Break";
    case closeSignal: return "closing the console";
    default: return "a signal";
  }
}

bool isPauseSignal(int) { return false; }  // a console has no Ctrl-Z stop

std::int64_t stopUntilContinued() { return 0; }

// Thread priority: the multimedia class scheduler's "Pro Audio" task, as
// audio programs ask for it, else the highest priority of an ordinary
// thread. avrt.dll is loaded when asked for, so that the program still
// starts on a system without it.
namespace {

using SetCharacteristics = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
using RevertCharacteristics = BOOL(WINAPI*)(HANDLE);

bool realTimeAllowed = true;

struct SavedPriority {
  bool changed = false;
  HANDLE task = nullptr;
  int priority = THREAD_PRIORITY_NORMAL;
};
thread_local SavedPriority saved;

HMODULE avrt() {
  static const HMODULE module = LoadLibraryW(L"avrt.dll");
  return module;
}

}  // namespace

void allowRealTimePriority(bool allowed) { realTimeAllowed = allowed; }

RealTimeGrant beginRealTimePriority() {
  saved = SavedPriority{};
  if (!realTimeAllowed) return RealTimeGrant::none;
  if (HMODULE module = avrt(); module != nullptr) {
    const auto set = reinterpret_cast<SetCharacteristics>(
        reinterpret_cast<void*>(GetProcAddress(module, "AvSetMmThreadCharacteristicsW")));
    DWORD taskIndex = 0;
    if (set != nullptr && (saved.task = set(L"Pro Audio", &taskIndex)) != nullptr) {
      saved.changed = true;
      return RealTimeGrant::multimedia;
    }
  }
  saved.priority = GetThreadPriority(GetCurrentThread());
  if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
    saved.changed = true;
    return RealTimeGrant::scheduler;
  }
  return RealTimeGrant::none;
}

void endRealTimePriority() {
  if (!saved.changed) return;
  saved.changed = false;
  if (saved.task != nullptr) {
    const auto revert = reinterpret_cast<RevertCharacteristics>(
        reinterpret_cast<void*>(GetProcAddress(avrt(), "AvRevertMmThreadCharacteristics")));
    if (revert != nullptr) revert(saved.task);
    saved.task = nullptr;
    return;
  }
  SetThreadPriority(GetCurrentThread(), saved.priority);
}

// No audio library of this build starts threads of its own.
RealTimeGrant grantRealTimePriority(std::int64_t) { return RealTimeGrant::none; }
std::vector<std::int64_t> processThreads() { return {}; }

bool isTerminal(int stream) { return _isatty(stream) != 0; }

int terminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// The console takes what is written (a console in selection mode holds the
// writer, as every console program is held).
bool writeTerminalNoWait(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return true;
}
