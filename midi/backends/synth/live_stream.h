#pragma once
// The built-in synthesizer's audio thread: what it shares with the playback
// thread, and the block it renders for the audio driver.
#include <atomic>
#include <cstdint>

#include "cycle_wake.h"
#include "frame_core.h"
#include "rate_doubler.h"
#include "release_ledger.h"
#include "synth_engine.h"

// FluidSynth starts notes on 64-frame blocks; starting the tune on one, and
// resuming after Ctrl-Z on one, puts every note on the same frame as in a
// file render.
constexpr std::uint64_t synthBlockFrames = 64;

// Everything that the audio thread touches. Its render takes no lock of the
// program's, allocates nothing and does bounded work: fixed buffers, the
// rings' lock-free ends (at most their capacity of messages a block), and
// atomics for what the playback reads. When the stream stands still
// (the server stopped), the program leaves it, and this, behind on its way
// out instead of waiting for a thread that may never return.
struct LiveStream {
  SynthEngine engine;
  // Messages are handed over a fraction of a second ahead of their time; at
  // a fast tempo that can be thousands, and the playback then waits for
  // room. Its cycles are the blocks rendered.
  FrameCore core{4096, 4096};
  // What the synthesizer was given: Ctrl-Z and Ctrl-C release by it.
  ReleaseLedger ledger;
  std::atomic<std::uint64_t> clock{0};       // the tune's clock: frames rendered, not counting a pause
  std::atomic<std::uint64_t> blockFrames{0};  // the largest block the driver asked for
  std::atomic<std::uint64_t> pausedBlocks{0};  // blocks that began paused
  // The tune's start on the clock. The playback thread sets it just before
  // the first message; should that message still come after its frame (the
  // playback thread held up on a busy machine, or a burst of blocks for the
  // server's buffer), the audio thread moves the start to the block that
  // takes it: the tune then starts a little later, but whole, instead of
  // with its opening notes out of place.
  std::atomic<std::uint64_t> origin{0};
  std::atomic<bool> begun{false};  // the first message was applied: the start holds
  // No voice sounded at the end of the last block. The audio thread alone
  // calls into the synthesizer once the tune plays, so that FluidSynth's own
  // lock is never one it waits for; the playback asks this instead.
  std::atomic<bool> silent{true};
  // Whether the driver's thread may render. A stream that the server plays
  // once its buffer is full (every driver but JACK) waits before its first
  // block until the tune starts: its first frames are then the tune's, not
  // the silence that would otherwise fill the server's buffer ahead of it.
  std::atomic<bool> running{true};
  // The port's wait, woken at the end of a block.
  CycleWake wake;
  // The audio thread's own.
  std::uint64_t heldFrames = 0;  // rendered while paused, in whole 64-frame blocks once resumed
  std::uint64_t holdFrames = 0;  // still to be held after a resume, up to a 64-frame block
  bool wasPaused = false;
  int rateFactor = 1;  // the stream's rate over the synthesizer's: 1, or 2 with the doubler
  RateDoubler doubler;

  // The driver's block at the stream's rate: the synthesizer's blocks at its
  // own, doubled when the stream runs at twice that.
  void render(int frames, int nfx, float* fx[], int nout, float* out[]);

 private:
  void renderAtSynthRate(int frames, int nfx, float* fx[], int nout, float* out[]);
  void process(int offset, int frames, int nfx, float* fx[], int nout, float* out[]);
};

// The driver's thread asks for each block of audio here (`data` is the
// LiveStream).
int renderBlock(void* data, int frames, int nfx, float* fx[], int nout, float* out[]);
