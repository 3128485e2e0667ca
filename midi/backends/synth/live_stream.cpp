/*
 * Renders the driver's block in stretches, so that each queued MIDI message reaches the
 * synthesizer between two calls of process. At twice the synthesizer's rate, the block is first
 * split into half-rate chunks that the doubler adds to the output. Immediate messages go in first,
 * then requested releases, then any drop of the timed queue; only after these does the tune's
 * clock advance and timed messages become due. The clock, silence flag and wake-up are published
 * last, once the audio exists.
 */
#include "live_stream.h"

#include <algorithm>

void LiveStream::render(int frames, int nfx, float* fx[], int nout, float* out[]) {
  if (rateFactor == 1) {
    renderAtSynthRate(frames, nfx, fx, nout, out);
    return;
  }
  const int channels = std::min(nout, RateDoubler::maxChannels);
  for (int done = 0; done < frames / 2;) {
    const int chunk = std::min(frames / 2 - done, RateDoubler::maxChunk);
    float* input[RateDoubler::maxChannels];
    for (int c = 0; c < channels; ++c) {
      input[c] = doubler.inputOf(c);
      // fluid_synth_process mixes into its buffers, so the last chunk's samples must be cleared.
      std::fill(input[c], input[c] + chunk, 0.0f);
    }
    renderAtSynthRate(chunk, 0, nullptr, channels, input);
    // Two output frames per input frame: for 10000 frames the chunks are 4096 and 904, and the
    // second lands at 8192.
    doubler.write(channels, chunk, out, 2 * done);
    done += chunk;
  }
}

void LiveStream::renderAtSynthRate(int frames, int nfx, float* fx[], int nout, float* out[]) {
  // A separate load and store, not one atomic step: it relies on a single writing thread.
  blockFrames.store(std::max<std::uint64_t>(blockFrames.load(std::memory_order_relaxed),
                                            static_cast<std::uint64_t>(frames)),
                    std::memory_order_relaxed);
  fluid_synth_t* synth = engine.synth.get();
  const auto apply = [&](MidiMessage message, bool atOnce) {
    if (!ledger.wanted(message, atOnce)) return;
    synthSend(synth, message);
    ledger.delivered(message, atOnce);
  };
  // The ask for releases before the flow: it comes after the pause or the
  // drop that it serves, which this block then sees too.
  const bool releasing = ledger.releasing();
  const bool paused = core.flow.paused();
  for (const FramedMessage* next; (next = core.atOnce.front()) != nullptr; core.atOnce.pop())
    apply(next->message, true);
  if (releasing) {
    ledger.releaseSounding(
        [&](MidiMessage release) {
          synthSend(synth, release);
          return true;
        },
        paused);
  }
  if (core.flow.dropped()) core.timed.popAll();

  int done = 0;
  if (paused) {
    wasPaused = true;
    pausedBlocks.fetch_add(1, std::memory_order_release);
    // The whole block is still rendered, so released notes can ring out while the clock stands
    // still.
    done = frames;
  } else if (wasPaused) {
    wasPaused = false;
    // Tops the held frames up to a multiple of 64: after 1000 held, 1000 % 64 is 40 and 24 more
    // are held. The outer remainder turns 64 into 0.
    holdFrames = (synthBlockFrames - heldFrames % synthBlockFrames) % synthBlockFrames;
  }
  if (done == 0 && holdFrames > 0) {
    done = static_cast<int>(std::min<std::uint64_t>(holdFrames, static_cast<std::uint64_t>(frames)));
    holdFrames -= static_cast<std::uint64_t>(done);
  }
  if (done > 0) {
    process(0, done, nfx, fx, nout, out);
    heldFrames += static_cast<std::uint64_t>(done);
  }

  // The tune's clock runs over the rest of the block.
  const std::uint64_t first = clock.load(std::memory_order_relaxed);
  const std::uint64_t end = first + static_cast<std::uint64_t>(frames - done);
  const int base = done;
  for (const FramedMessage* next; done < frames && (next = core.timed.front()) != nullptr; core.timed.pop()) {
    if (!begun.load(std::memory_order_relaxed)) {
      const std::uint64_t onTime = first - std::min(first, next->frame);  // the start that puts it here
      origin.store(std::max(origin.load(std::memory_order_acquire), onTime), std::memory_order_relaxed);
      begun.store(true, std::memory_order_release);
    }
    const std::uint64_t frame = origin.load(std::memory_order_relaxed) + next->frame;
    // Leaving by break skips the pop, so the message stays at the front for a later block.
    if (frame >= end) break;
    // A message that came too late is applied at once.
    const int at = base + static_cast<int>(frame > first ? frame - first : 0);
    // Messages on one frame are applied with no audio between them. With 512 frames and a message
    // 100 in, 100 are rendered here and 412 after the loop.
    if (at > done) {
      process(done, at - done, nfx, fx, nout, out);
      done = at;
    }
    apply(next->message, false);
  }
  process(done, frames - done, nfx, fx, nout, out);
  silent.store(synthIsSilent(synth), std::memory_order_release);
  clock.store(end, std::memory_order_release);
  ledger.endCycle();
  core.endCycle();
  const std::uint64_t start = origin.load(std::memory_order_relaxed);
  wake.cycleEnded(begun.load(std::memory_order_relaxed) && end > start ? static_cast<std::int64_t>(end - start) : 0);
}

void LiveStream::process(int offset, int frames, int nfx, float* fx[], int nout, float* out[]) {
  if (frames <= 0) return;
  constexpr int maxBuffers = 32;
  float* fxAt[maxBuffers];
  float* outAt[maxBuffers];
  nfx = std::min(nfx, maxBuffers);
  nout = std::min(nout, maxBuffers);
  // The synthesizer writes from the start of each buffer it gets, so the pointers are moved to the
  // stretch.
  for (int k = 0; k < nfx; ++k) fxAt[k] = fx[k] + offset;
  for (int k = 0; k < nout; ++k) outAt[k] = out[k] + offset;
  fluid_synth_process(engine.synth.get(), frames, nfx, nfx > 0 ? fxAt : nullptr, nout, outAt);
}

// Nothing in it waits once the stream runs: its real-time scheduling was
// asked for from the opening thread.
int renderBlock(void* data, int frames, int nfx, float* fx[], int nout, float* out[]) {
  auto* stream = static_cast<LiveStream*>(data);
  stream->running.wait(false, std::memory_order_acquire);  // only before the first block
  stream->render(frames, nfx, fx, nout, out);
  return FLUID_OK;
}
