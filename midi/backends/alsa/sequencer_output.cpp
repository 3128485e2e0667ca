// ALSA sequencer output: the program's own client "Plinkotone" with one port,
// connected to the destination, and a queue of its own that plays the tune
// from the kernel (without one, every message goes out directly and the
// playback does the waiting).
#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "backends.h"
#include "clocked_output.h"
#include "console.h"
#include "error_text.h"
#include "events.h"
#include "playback_services.h"
#include "sequencer_ports.h"

namespace {

using namespace alsa_seq;

// How far ahead the playback hands a message over: enough that a late
// wake-up never delays one, little enough that the pool stays small. 1 ms
// short of a second keeps the hand-overs off the 10 ms grid's points, where
// a write would meet the timer's tick and deliver what is due itself.
constexpr std::int64_t queueLeadNanos = 999'000'000;
// The playback and the end give up on a queue whose time has not moved for
// this long.
constexpr std::int64_t stallNanos = 3'000'000'000;
// A send that a full input holds is asked again this often.
constexpr std::int64_t sendPollNanos = 200'000;
// How often the port looks at the queue while it waits for room or for the end.
constexpr std::int64_t lookNanos = 1'000'000;
// The kernel's limit on one client's output pool.
constexpr int poolLimit = 2000;
// At most this many messages wait in the queue for one moment. The kernel
// delivers all that is due at once, and a destination whose input is full
// loses the rest without a word to anyone. A chord's releases and the next
// strikes are a few dozen at most; beyond that (notes that take no time),
// the messages of that moment go out directly, as the destination takes
// them.
constexpr int maxQueuedAtOnce = 64;
// The kernel's event type for a bounced message (SNDRV_SEQ_EVENT_KERNEL_ERROR),
// which the library does not name.
constexpr int kernelErrorEvent = 150;
// The tune's time in the queue is this much later than the queue's own: the
// kernel delivers at once whatever is due at the queue's time when it is
// written, even before the queue runs, so the tune's first events wait for
// a tick and leave together; and a timer's first tick after its start may
// come late.
constexpr std::int64_t queueOffsetNanos = 10'000'000;

MidiResult encode(std::uint32_t message, snd_seq_event_t& event) {
  snd_seq_ev_clear(&event);
  const std::uint8_t status = statusOf(message);
  const int channel = status & 0x0F;
  switch (status & 0xF0) {
    case 0x90: snd_seq_ev_set_noteon(&event, channel, data1Of(message), data2Of(message)); break;
    case 0x80: snd_seq_ev_set_noteoff(&event, channel, data1Of(message), data2Of(message)); break;
    case 0xC0: snd_seq_ev_set_pgmchange(&event, channel, data1Of(message)); break;
    case 0xB0: snd_seq_ev_set_controller(&event, channel, data1Of(message), data2Of(message)); break;
    default: return failWith(midiInvalidParameter, "Cannot send MIDI status " + std::to_string(status));
  }
  return midiOk;
}

// The queue's timer: the global high-resolution timer where the kernel has
// one. Where it has none, the kernel quietly opens the system timer instead,
// and still names the one asked for when the queue's timer is read back.
void useHighResolutionTimer(snd_seq_t* seq, int queue) {
  snd_seq_queue_timer_t* timer;
  snd_seq_queue_timer_alloca(&timer);
  if (snd_seq_get_queue_timer(seq, queue, timer) < 0) return;
  snd_timer_id_t* id;
  snd_timer_id_alloca(&id);
  snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
  snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
  snd_timer_id_set_card(id, -1);
  snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
  snd_timer_id_set_subdevice(id, 0);
  snd_seq_queue_timer_set_type(timer, SND_SEQ_TIMER_ALSA);
  snd_seq_queue_timer_set_id(timer, id);
  snd_seq_set_queue_timer(seq, queue, timer);
}

// The messages of one window at a tempo of `units` per note, chords of up to
// nine notes included; everything at once when notes take no time.
int windowMessages(int units, int notes) {
  const std::int64_t messages = 2LL * notes + 1;
  if (units <= 0) return static_cast<int>(std::min<std::int64_t>(messages, poolLimit));
  const std::int64_t window = 18LL * (queueLeadNanos / nanosPerUnit / units + 2);
  return static_cast<int>(std::min<std::int64_t>({messages, window, poolLimit}));
}

// Plays through a queue of its own: each message is in the kernel up to a
// second before its time, stamped with its real time from the tune's start,
// and the kernel delivers it then, whatever this process is doing. Without a
// queue, every message goes out directly when the playback sends it.
class SequencerOutput final : public ClockedOutput {
 public:
  SequencerOutput(Sequencer seq, int port, std::vector<PortInfo> destinations, int queue, bool watchesDelivery)
      : seq_(std::move(seq)), port_(port), destinations_(std::move(destinations)), queue_(queue), watchesDelivery_(watchesDelivery) {}

  // Without a queue, every message goes out directly at its time.
  OutputTiming timing() const override { return queue_ >= 0 ? OutputTiming::ownClock : OutputTiming::systemClock; }

  std::string name() const override {
    std::string names;
    for (const PortInfo& d : destinations_) names += (names.empty() ? "" : ", ") + describe(d);
    return names;
  }

  void tuneStarts(const Tune& tune) override {
    // The program change and every event but the end marker.
    tuneMessages_ = static_cast<std::int64_t>(tune.events.size());
    if (queue_ < 0) return;
    const int events = windowMessages(tune.tempo, tune.noOfNotes) * static_cast<int>(destinations_.size());
    snd_seq_set_client_pool_output(seq_.get(), static_cast<std::size_t>(std::clamp(events, 16, poolLimit)));
  }

  // The questions below change nothing but what this output knows of the
  // kernel: the queue starts only when the playback hands over or waits.
  // Its moves are the queue's own time. A full pool before the queue runs is
  // the tune's start: the playback then waits, and leadHandedOver() starts
  // it.
  Look look() override {
    Look look;
    look.nanos = outputNanos();
    look.moves = static_cast<std::uint64_t>(queueNanos());
    look.room = queue_ < 0 || mode_ != Mode::scheduled || poolFree() >= static_cast<int>(destinations_.size());
    look.sendStep = step_;
    return look;
  }

  // The playback waits on the queue's time: everything within the lead is in
  // the kernel (or the pool is full of it), so the queue runs.
  void leadHandedOver() override {
    if (queue_ >= 0 && !started_ && mode_ == Mode::scheduled) startQueue();
  }

  MidiResult send(std::uint32_t message, std::uint64_t unit) override {
    snd_seq_event_t event;
    if (const MidiResult encoded = encode(message, event); encoded != midiOk) return encoded;
    snd_seq_ev_set_source(&event, port_);
    if (queue_ < 0) return sendDirect(event);
    if (mode_ != Mode::scheduled) return sendNow(message, event);
    if (isRelease(message) && takeReleasedEarly(message)) return midiOk;
    const std::int64_t at = static_cast<std::int64_t>(unit) * nanosPerUnit;
    if (at != sameMomentAt_) {
      sameMomentAt_ = at;
      queuedAtSameMoment_ = 0;
    }
    // A message whose time has come would be delivered by this very write,
    // and lost if the destination is full: it goes out directly instead.
    if (queuedAtSameMoment_ >= maxQueuedAtOnce || (started_ && at <= queueNanos())) return sendWhenDue(message, event, at);
    ++queuedAtSameMoment_;
    const std::int64_t queued = at + queueOffsetNanos;
    snd_seq_real_time_t time{static_cast<unsigned>(queued / 1'000'000'000),
                             static_cast<unsigned>(queued % 1'000'000'000)};
    snd_seq_ev_schedule_real(&event, queue_, 0, &time);
    pending_ = {started_ ? Stage::dueDelivered : Stage::queuedWrites, message, event, at};
    ++step_;
    return goOn(Continue::ask);
  }

  MidiResult continueSend(Continue how) override { return goOn(how); }

  void pause() override {
    if (queue_ < 0 || mode_ != Mode::scheduled) return;
    stopAndReleasePlayed(false);
    leaveOutEarlyReleases();
    mode_ = Mode::paused;
  }

  void resume() override {
    if (mode_ != Mode::paused) return;
    mode_ = Mode::scheduled;
    if (started_) control(snd_seq_continue_queue(seq_.get(), queue_, nullptr));
  }

  void dropQueued() override {
    if (queue_ < 0 || mode_ == Mode::dropped) return;
    if (mode_ == Mode::scheduled) stopAndReleasePlayed(true);
    snd_seq_drop_output(seq_.get());
    snd_seq_remove_events_t* remove;
    snd_seq_remove_events_alloca(&remove);
    snd_seq_remove_events_set_condition(remove, SND_SEQ_REMOVE_OUTPUT);
    snd_seq_remove_events_set_queue(remove, queue_);
    snd_seq_remove_events(seq_.get(), remove);
    inKernel_.clear();
    inKernelEvents_ = 0;
    mode_ = Mode::dropped;
  }

  Terms terms() const override {
    Terms terms;
    terms.leadNanos = queue_ >= 0 ? queueLeadNanos : 0;
    terms.stallNanos = stallNanos;
    terms.sendPollNanos = sendPollNanos;
    terms.sendStallNanos = stallNanos;
    return terms;
  }

  // The queue runs with the system's clock: the port's wait for its time
  // ends on a timer at the moment the queue should reach it, and is looked
  // at again then. Its waits for room and at the end look every millisecond.
  int armWake(std::int64_t nanos) override {
    if (queue_ < 0 || wake_.fd < 0) return -1;
    std::int64_t in = lookNanos;
    if (nanos > 0 && started_ && mode_ == Mode::scheduled) in = std::max<std::int64_t>(1, nanos - queueNanos());
    armTimerWake(wake_.fd, in);
    return wake_.fd;
  }

  // Nothing of its own sounds on: silent, and its releases out, at once.
  bool reached(ClockedOutput::Stage stage, std::uint64_t unit) override {
    return stage != ClockedOutput::Stage::tunePlayed || played(unit);
  }

  Account account() override {
    Account account;
    account.releasedAtDestination = queue_ >= 0 ? releasedSinceDrop_ : -1;
    return account;
  }

  // A queue whose time stood still (stopped by another client) would never
  // play the rest, and a Ctrl-C ends the tune: what is queued is dropped.
  void endsAs(const Ending& ending) override {
    if (ending.stoodStill || ending.interrupted) dropQueued();
  }

  MidiResult finish(std::uint64_t) override {
    MidiResult result = midiOk;
    if (queue_ >= 0) {
      // A destination that left with messages still queued for it lost them
      // (the kernel removes them); one that leaves after it has had
      // everything lost nothing. A full input loses what is delivered into
      // it, and the kernel bounces those back.
      readDeliveryNews();
      if (!lost_ && undelivered_.error == 0 && goneAt_ < lastAt_) {
        undelivered_ = {goneAddress_, ENOENT};
      }
      if (!lost_ && undelivered_.error != 0) {
        result = alsaFailure(midiError, "send to " + describe(destinationAt(undelivered_.to)), -undelivered_.error);
      }
    }
    // Direct events leave at once; draining makes sure nothing is still
    // buffered in the library when the client closes.
    const int drained = snd_seq_drain_output(seq_.get());
    seq_.reset();
    if (drained < 0 && result == midiOk) result = alsaFailure(midiError, "drain output", drained);
    return result;
  }

  void abandon() override {
    dropQueued();
    snd_seq_drain_output(seq_.get());
    seq_.reset();
  }

 private:
  std::int64_t outputNanos() {
    if (queue_ < 0 || !started_) return 0;
    readDeliveryNews();
    settle();
    return std::max<std::int64_t>(0, queueNanos());
  }

  // Closing the client would drop what is still queued: the end waits until
  // the pool is empty (everything delivered) and the queue's time has
  // reached the last message's.
  bool played(std::uint64_t unit) {
    if (queue_ < 0) return true;
    readDeliveryNews();
    settle();
    return started_ && poolEmpty() && queueNanos() >= std::max(lastAt_, static_cast<std::int64_t>(unit) * nanosPerUnit);
  }

  enum class Mode { scheduled, paused, dropped };
  struct Handed {
    std::int64_t at;
    std::uint32_t message;
    int copies;  // the queue's events for it, one per destination that took it
  };

  MidiResult sendDirect(snd_seq_event_t& event, bool* taken = nullptr) {
    snd_seq_ev_set_direct(&event);
    MidiResult result = midiOk;
    for (const PortInfo& d : destinations_) {
      snd_seq_ev_set_dest(&event, d.address.client, d.address.port);
      const int sent = snd_seq_event_output_direct(seq_.get(), &event);
      if (sent >= 0 && taken != nullptr) *taken = true;
      if (sent < 0 && result == midiOk) result = alsaFailure(midiError, "send to " + describe(d), sent);
    }
    return result;
  }

  // Stopped or interrupted, the playback's releases go out at once; those of
  // notes that never sounded (struck only in what was dropped or waits in
  // the stopped queue) are left out, so that a synthesizer sees each note
  // released once.
  MidiResult sendNow(std::uint32_t message, snd_seq_event_t& event) {
    int& count = played_[statusOf(message) & 0x0F][data1Of(message) & 0x7F];
    if (isRelease(message)) {
      if (count == 0) return midiOk;
      --count;
    } else if (isStrike(message)) {
      ++count;
    }
    bool taken = false;
    const MidiResult sent = sendDirect(event, &taken);
    if (taken && isRelease(message) && mode_ == Mode::dropped) ++releasedSinceDrop_;
    return sent;
  }

  // A message at or past its time goes out directly, once the queue has
  // delivered everything before it (so that the order holds), and waits
  // while the destination's input is full.
  MidiResult sendWhenDue(std::uint32_t message, snd_seq_event_t& event, std::int64_t at) {
    if (!started_) startQueue();
    snd_seq_ev_set_direct(&event);
    pending_ = {Stage::queueEmpty, message, event, at};
    ++step_;
    return goOn(Continue::ask);
  }

  // The send in hand goes on from where it stopped: midiNotTakenYet while
  // it waits for the queue or for a destination, else its result. The port
  // does the waiting between two calls.
  MidiResult goOn(Continue how) {
    Pending& p = pending_;
    if (p.stage == Stage::queueEmpty) {
      if (queueNanos() < p.at || !poolEmpty()) {
        // Interrupted, the message is not sent at all.
        if (how == Continue::cut) return endSend(midiOk);
        if (how == Continue::giveUp) return endSend(failWith(midiError, "Cannot send to " + name() + " - the queue stands still"));
        return midiNotTakenYet;
      }
      settle();
      lastAt_ = std::max(lastAt_, p.at);
      p.stage = Stage::directWrites;
      ++step_;
      how = Continue::ask;
    }
    if (p.stage == Stage::directWrites) return goOnDirect(how);
    // A write checks the queue as the timer does. Should the timer's tick
    // for a moment come late (a busy host holds up a virtual CPU, a late
    // interrupt), the write would meet it and the events due then would
    // leave from this process, which the scheduler may hold up between two
    // notes of a chord. So a queued send waits until the kernel has
    // delivered what is due (the port gives that step up after its stall
    // limit, and the message is then written all the same).
    if (p.stage == Stage::dueDelivered) {
      if (how == Continue::ask && dueInQueue() > 0) return midiNotTakenYet;
      p.stage = Stage::queuedWrites;
      ++step_;
      how = Continue::ask;
    }
    if (p.stage == Stage::queuedWrites) return goOnQueued(how);
    return midiOk;
  }

  // Each destination in turn, again while its input is full (a full input
  // answers EAGAIN, or ENOMEM while its pool grows); given up, the failure
  // is that of its last write, and the next destination has its turn.
  MidiResult goOnDirect(Continue how) {
    Pending& p = pending_;
    for (; p.next < destinations_.size(); ++p.next, ++step_, how = Continue::ask) {
      if (how == Continue::cut) return endDirect(true);
      const PortInfo& d = destinations_[p.next];
      int sent = p.lastWrite;
      if (how == Continue::ask) {
        snd_seq_ev_set_dest(&p.event, d.address.client, d.address.port);
        sent = snd_seq_event_output_direct(seq_.get(), &p.event);
        if (sent == -EAGAIN || sent == -ENOMEM) {
          p.lastWrite = sent;
          return midiNotTakenYet;
        }
      }
      if (sent >= 0) p.taken = true;
      if (sent == -ENOENT) lost_ = true;
      if (sent < 0 && p.result == midiOk) p.result = alsaFailure(midiError, "send to " + describe(d), sent);
    }
    return endDirect(false);
  }

  // A note sounds while any destination may have it sounding: a strike
  // that reached only the first of them is released at all of them.
  MidiResult endDirect(bool cut) {
    const Pending& p = pending_;
    int& count = played_[statusOf(p.message) & 0x0F][data1Of(p.message) & 0x7F];
    if (isStrike(p.message) && (!cut || p.taken)) ++count;
    if (isRelease(p.message) && !cut && count > 0) --count;
    return endSend(cut ? midiOk : p.result);
  }

  // Into the pool for each destination: the look's room keeps it from filling, but
  // should it be full the kernel frees a place as the queue delivers. A
  // queued event is checked only when it is delivered, a second later and
  // silently: a destination that has gone is noticed here.
  MidiResult goOnQueued(Continue how) {
    Pending& p = pending_;
    for (; p.next < destinations_.size(); ++p.next, ++step_, how = Continue::ask) {
      if (how == Continue::cut) break;
      const PortInfo& d = destinations_[p.next];
      int sent = p.lastWrite;
      if (how == Continue::ask) {
        snd_seq_ev_set_dest(&p.event, d.address.client, d.address.port);
        sent = exists(d) ? snd_seq_event_output_direct(seq_.get(), &p.event) : -ENOENT;
        if (sent == -EAGAIN) {
          if (!started_) startQueue();
          p.lastWrite = sent;
          return midiNotTakenYet;
        }
        // Taken by the kernel: in the queue, or delivered by this write.
        if (sent >= 0) ++p.copies;
      }
      if (sent == -ENOENT) lost_ = true;
      if (sent < 0 && p.result == midiOk) p.result = alsaFailure(midiError, "send to " + describe(d), sent);
    }
    if (p.copies > 0) {
      inKernel_.push_back({p.at, p.message, p.copies});
      inKernelEvents_ += p.copies;
    }
    lastAt_ = std::max(lastAt_, p.at);
    // The tune's first second is in the kernel before the queue starts, so
    // that its opening chord leaves together; a tune shorter than that
    // starts with its last message.
    ++handedOver_;
    if (!started_ && (p.at >= queueLeadNanos || (tuneMessages_ > 0 && handedOver_ >= tuneMessages_))) startQueue();
    return endSend(p.result);
  }

  MidiResult endSend(MidiResult result) {
    pending_ = {};
    return result;
  }

  // Reads what the kernel tells: bounces, each naming a queued message's
  // destination and why it could not be delivered (the first is kept), and
  // the departure of a destination, stamped with the queue's time then.
  void readDeliveryNews() {
    if (!watchesDelivery_) return;
    snd_seq_event_t* event = nullptr;
    for (;;) {
      const int read = snd_seq_event_input(seq_.get(), &event);
      // An overrun of this input: the first bounce of a flood is still read.
      if (read == -ENOSPC) continue;
      if (read < 0 || event == nullptr) return;
      if (event->type == SND_SEQ_EVENT_CLIENT_EXIT || event->type == SND_SEQ_EVENT_PORT_EXIT) {
        noteDeparture(event->data.addr, event->type == SND_SEQ_EVENT_CLIENT_EXIT,
                      static_cast<std::int64_t>(event->time.time.tv_sec) * 1'000'000'000 + event->time.time.tv_nsec -
                          queueOffsetNanos);
      }
      if (event->type == kernelErrorEvent && undelivered_.error == 0) {
        // The kernel's quote: the destination's address, then the error as a
        // positive 16-bit number (the library's event has no name for it).
        std::uint16_t error = 0;
        std::memcpy(&error, event->data.raw8.d + 2, sizeof error);
        undelivered_ = {{event->data.raw8.d[0], event->data.raw8.d[1]}, error != 0 ? error : EIO};
      }
    }
  }

  // Whatever was queued for after `at` to a destination that has left is
  // gone with it.
  void noteDeparture(snd_seq_addr_t who, bool wholeClient, std::int64_t at) {
    for (const PortInfo& d : destinations_) {
      if (d.address.client != who.client || (!wholeClient && d.address.port != who.port)) continue;
      if (at < goneAt_) {
        goneAt_ = at;
        goneAddress_ = d.address;
      }
    }
  }

  // A destination as it was when opened: one that has gone has no name now.
  PortInfo destinationAt(snd_seq_addr_t address) {
    for (const PortInfo& d : destinations_)
      if (d.address.client == address.client && d.address.port == address.port) return d;
    return infoOf(seq_.get(), address);
  }

  // How many of the events in the queue are due and not yet delivered: those
  // beyond the ones handed over for a later time.
  int dueInQueue() {
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    if (snd_seq_get_queue_status(seq_.get(), queue_, status) < 0) return 0;
    const snd_seq_real_time_t* time = snd_seq_queue_status_get_real_time(status);
    const std::int64_t now = static_cast<std::int64_t>(time->tv_sec) * 1'000'000'000 + time->tv_nsec - queueOffsetNanos;
    const auto later = std::upper_bound(inKernel_.begin(), inKernel_.end(), now,
                                        [](std::int64_t t, const Handed& handed) { return t < handed.at; });
    int waiting = 0;
    for (auto h = later; h != inKernel_.end(); ++h) waiting += h->copies;
    return snd_seq_queue_status_get_events(status) - waiting;
  }

  bool exists(const PortInfo& d) {
    snd_seq_port_info_t* info;
    snd_seq_port_info_alloca(&info);
    return snd_seq_get_any_port_info(seq_.get(), d.address.client, d.address.port, info) >= 0;
  }

  int poolFree() {
    snd_seq_client_pool_t* pool;
    snd_seq_client_pool_alloca(&pool);
    if (snd_seq_get_client_pool(seq_.get(), pool) < 0) return poolLimit;
    return static_cast<int>(snd_seq_client_pool_get_output_free(pool));
  }

  bool poolEmpty() {
    snd_seq_client_pool_t* pool;
    snd_seq_client_pool_alloca(&pool);
    if (snd_seq_get_client_pool(seq_.get(), pool) < 0) return true;
    return snd_seq_client_pool_get_output_free(pool) >= snd_seq_client_pool_get_output_pool(pool);
  }

  // The queue's time as the tune's: negative before its first tick.
  std::int64_t queueNanos() {
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    if (snd_seq_get_queue_status(seq_.get(), queue_, status) < 0) return 0;
    const snd_seq_real_time_t* time = snd_seq_queue_status_get_real_time(status);
    return static_cast<std::int64_t>(time->tv_sec) * 1'000'000'000 + time->tv_nsec - queueOffsetNanos;
  }

  void control(int queued) {
    if (queued >= 0) snd_seq_drain_output(seq_.get());
  }

  // Continued, not started: a start would first drop the events that this
  // client has queued.
  void startQueue() {
    started_ = true;
    control(snd_seq_continue_queue(seq_.get(), queue_, nullptr));
  }

  // What the queue has delivered is what sounds at the destination, as the
  // kernel counts it: the events still in the queue are the last of those
  // handed to it (it delivers in time order, those of one moment in the
  // order written, and nobody else queues on it), so the rest have left.
  // With `evenPart`, a message that some destinations have had counts as
  // delivered (a stopped queue: its strike sounds somewhere).
  void settle(bool evenPart = false) {
    if (queue_ < 0 || inKernel_.empty()) return;
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    if (snd_seq_get_queue_status(seq_.get(), queue_, status) < 0) return;
    int delivered = inKernelEvents_ - snd_seq_queue_status_get_events(status);
    while (!inKernel_.empty() && delivered > 0 && (delivered >= inKernel_.front().copies || evenPart)) {
      const Handed& handed = inKernel_.front();
      int& count = played_[statusOf(handed.message) & 0x0F][data1Of(handed.message) & 0x7F];
      if (isStrike(handed.message)) ++count;
      if (isRelease(handed.message) && count > 0) --count;
      delivered -= handed.copies;
      inKernelEvents_ -= handed.copies;
      inKernel_.pop_front();
    }
  }

  // The queue stops, and every note that it has struck and not yet released
  // is released directly. What the stopped queue no longer holds is what it
  // has delivered, so this is exact; with `releasesCounted` (the tune is
  // dropped) those releases are what the closing line counts.
  void stopAndReleasePlayed(bool releasesCounted) {
    if (started_) {
      control(snd_seq_stop_queue(seq_.get(), queue_, nullptr));
      settle(true);
    }
    for (int channel = 0; channel < 16; ++channel) {
      for (int note = 0; note < 128; ++note) {
        for (int& count = played_[channel][note]; count > 0; --count) {
          ++releasedEarly_[channel][note];
          snd_seq_event_t event;
          snd_seq_ev_clear(&event);
          snd_seq_ev_set_noteon(&event, channel, note, 0);
          snd_seq_ev_set_source(&event, port_);
          bool taken = false;
          sendDirect(event, &taken);
          if (taken && releasesCounted) ++releasedSinceDrop_;
        }
      }
    }
  }

  // A release that the pause made stands for the tune's next release of
  // that note, which is then not sent.
  bool takeReleasedEarly(std::uint32_t message) {
    int& early = releasedEarly_[statusOf(message) & 0x0F][data1Of(message) & 0x7F];
    if (early == 0) return false;
    --early;
    return true;
  }

  // After the pause's releases, the tune's next release of each of those
  // notes is left out, so that the destination sees each note released
  // once. Those already in the stopped queue are taken out: the kernel
  // cannot remove one event of many, so what waits is removed and queued
  // again without them, at the same times.
  void leaveOutEarlyReleases() {
    std::deque<Handed> kept;
    for (const Handed& handed : inKernel_)
      if (!isRelease(handed.message) || !takeReleasedEarly(handed.message)) kept.push_back(handed);
    if (kept.size() == inKernel_.size()) return;
    snd_seq_remove_events_t* remove;
    snd_seq_remove_events_alloca(&remove);
    snd_seq_remove_events_set_condition(remove, SND_SEQ_REMOVE_OUTPUT);
    snd_seq_remove_events_set_queue(remove, queue_);
    snd_seq_remove_events(seq_.get(), remove);
    inKernel_ = std::move(kept);
    inKernelEvents_ = 0;
    for (Handed& handed : inKernel_) {
      handed.copies = 0;
      snd_seq_event_t event;
      if (encode(handed.message, event) != midiOk) continue;
      snd_seq_ev_set_source(&event, port_);
      const std::int64_t queued = handed.at + queueOffsetNanos;
      snd_seq_real_time_t time{static_cast<unsigned>(queued / 1'000'000'000),
                               static_cast<unsigned>(queued % 1'000'000'000)};
      snd_seq_ev_schedule_real(&event, queue_, 0, &time);
      for (const PortInfo& d : destinations_) {
        snd_seq_ev_set_dest(&event, d.address.client, d.address.port);
        // What was removed freed the places that these take again.
        const int sent = snd_seq_event_output_direct(seq_.get(), &event);
        if (sent == -ENOENT) lost_ = true;
        if (sent >= 0) ++handed.copies;
      }
      inKernelEvents_ += handed.copies;
    }
    std::erase_if(inKernel_, [](const Handed& handed) { return handed.copies == 0; });
  }

  struct TimerWake {
    int fd = openTimerWake();
    TimerWake() = default;
    TimerWake(const TimerWake&) = delete;
    TimerWake& operator=(const TimerWake&) = delete;
    ~TimerWake() { closeWake(fd); }
  } wake_;
  Sequencer seq_;
  int port_;
  std::vector<PortInfo> destinations_;
  int queue_;  // -1: no queue, direct sends
  Mode mode_ = Mode::scheduled;
  bool started_ = false;
  std::int64_t tuneMessages_ = 0;  // the tune's messages, the program change included
  std::int64_t handedOver_ = 0;    // the sends queued so far
  std::int64_t lastAt_ = 0;
  std::int64_t sameMomentAt_ = -1;  // the time of the last message queued
  int queuedAtSameMoment_ = 0;      // and how many are queued for it
  bool lost_ = false;  // a send has said that a destination is gone
  bool watchesDelivery_ = false;  // hears of bounces and departures (askForNews)
  struct Undelivered {
    snd_seq_addr_t to;
    int error;  // 0: every queued message was delivered
  } undelivered_{{0, 0}, 0};
  std::int64_t goneAt_ = std::numeric_limits<std::int64_t>::max();  // a destination's departure, tune time
  snd_seq_addr_t goneAddress_{0, 0};
  // The send in hand, while the port waits between its steps.
  enum class Stage {
    none,
    queueEmpty,    // a direct send waits for the queue to deliver what is before it
    directWrites,  // written directly to each destination in turn
    dueDelivered,  // a queued send waits a moment for the queue to deliver what is due
    queuedWrites,  // written into the pool for each destination in turn
  };
  struct Pending {
    Stage stage = Stage::none;
    std::uint32_t message = 0;
    snd_seq_event_t event{};
    std::int64_t at = 0;
    std::size_t next = 0;  // the destination whose turn it is
    int lastWrite = 0;     // what its last write answered
    bool taken = false;    // a destination has had it
    int copies = 0;        // queued: the destinations whose pool took it
    MidiResult result = midiOk;
  } pending_;
  int step_ = 0;  // moves on with every step of a send
  std::deque<Handed> inKernel_;  // handed to the queue, not yet delivered as the kernel counts
  int inKernelEvents_ = 0;       // their events in the queue, their copies added up
  int releasedSinceDrop_ = 0;    // notes released at a destination once the queue was dropped
  std::array<std::array<int, 128>, 16> played_{};  // delivered strikes not yet released
  std::array<std::array<int, 128>, 16> releasedEarly_{};  // released at a pause: the tune's next release is left out
};


// The program's own queue on the high-resolution timer, or -1 (said once):
// then every message goes out directly at its time.
int openQueue(snd_seq_t* seq) {
  const int queue = snd_seq_alloc_named_queue(seq, "Plinkotone");
  if (queue < 0) {
    complain("no sequencer queue to play from (%s); each message goes out directly at its time", snd_strerror(queue));
    return -1;
  }
  // Without the high-resolution timer the queue runs on the system timer,
  // in its steps (4 ms at 250 Hz); bench/RESULTS.md says what that costs.
  useHighResolutionTimer(seq, queue);
  // A write never blocks: the look's room tells the playback when the pool is full.
  snd_seq_nonblock(seq, 1);
  return queue;
}

// Asks the kernel to tell of every queued message that it cannot deliver:
// it bounces those that a full input refuses, and it drops without a word
// those to a destination that leaves, so departures are watched on the
// system's announcements, stamped with the queue's time, at a port of our
// own that nobody else can connect to. The client must take input.
bool askForNews(snd_seq_t* seq, int queue) {
  snd_seq_client_info_t* info;
  snd_seq_client_info_alloca(&info);
  if (snd_seq_get_client_info(seq, info) < 0) return false;
  snd_seq_client_info_set_error_bounce(info, 1);
  if (snd_seq_set_client_info(seq, info) < 0) return false;
  const int news = snd_seq_create_simple_port(seq, "Plinkotone announcements",
                                              SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                              SND_SEQ_PORT_TYPE_APPLICATION);
  if (news < 0) return false;
  snd_seq_port_subscribe_t* subscription;
  snd_seq_port_subscribe_alloca(&subscription);
  const snd_seq_addr_t announcements{SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE};
  const snd_seq_addr_t here{static_cast<unsigned char>(snd_seq_client_id(seq)), static_cast<unsigned char>(news)};
  snd_seq_port_subscribe_set_sender(subscription, &announcements);
  snd_seq_port_subscribe_set_dest(subscription, &here);
  snd_seq_port_subscribe_set_queue(subscription, queue);
  snd_seq_port_subscribe_set_time_update(subscription, 1);
  snd_seq_port_subscribe_set_time_real(subscription, 1);
  return snd_seq_subscribe_port(seq, subscription) >= 0;
}

// Opens the sequencer on the ports that `choice` names; with no choice, on
// ALSA_OUTPUT_PORTS when `outputPorts`, else on the first synthesizer port.
MidiResult openSequencerOn(std::string_view choice, bool outputPorts, std::unique_ptr<OutputBackend>& output) {
  const char* alsaPorts = outputPortsValue();
  // Unset, it offers nothing to try, and so no reason either.
  if (choice.empty() && outputPorts && alsaPorts == nullptr) return failWith(midiBadDeviceId, "");
  Sequencer seq;
  // Input too, for the kernel's bounces of undeliverable messages.
  if (const MidiResult opened = openClient(seq, SND_SEQ_OPEN_DUPLEX); opened != midiOk) return opened;
  const int port = snd_seq_create_simple_port(seq.get(), "Plinkotone", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) return alsaFailure(midiError, "create a sequencer port", port);

  std::vector<PortInfo> destinations;
  bool byName = false;
  if (!choice.empty() || outputPorts) {
    const MidiResult parsed = parseDestinations(seq.get(), choice.empty() ? alsaPorts : choice, destinations, byName);
    if (parsed != midiOk) return parsed;
  } else {
    PortInfo synth;
    if (!findSynthPort(seq.get(), synth)) {
      const std::size_t ports = writablePorts(seq.get()).size();
      return failWith(midiNoDevice, "ALSA sequencer: none of its " + std::to_string(ports) +
                                        " ports announces a synthesizer (Midi Through forwards to nothing)");
    }
    destinations.push_back(synth);
  }
  const int queue = openQueue(seq.get());
  const bool watchesDelivery = queue >= 0 && askForNews(seq.get(), queue);
  for (const PortInfo& d : destinations) {
    const int connected = snd_seq_connect_to(seq.get(), port, d.address.client, d.address.port);
    if (connected < 0) {
      return alsaFailure(connected == -EBUSY ? midiAllocated : midiError,
                         "connect to " + std::to_string(d.address.client) + ":" + std::to_string(d.address.port),
                         connected);
    }
  }
  output = std::make_unique<SequencerOutput>(std::move(seq), port, std::move(destinations), queue, watchesDelivery);
  output->foundByName = byName;
  return midiOk;
}

MidiResult openSequencer(std::string_view choice, std::unique_ptr<OutputBackend>& output) {
  return openSequencerOn(choice, false, output);
}

MidiResult openOutputPorts(std::string_view, std::unique_ptr<OutputBackend>& output) {
  return openSequencerOn({}, true, output);
}

bool claimsAddress(std::string_view choice) { return !choice.empty() && !looksLikeFilePath(choice); }

bool claimsNothing(std::string_view) { return false; }

}  // namespace


const BackendDescriptor alsaSequencerBackend = {
    "ALSA sequencer", "an ALSA sequencer address such as 128:0 or a client name (aconnect -l lists them)",
    claimsAddress, openSequencer, 3, listSequencer};

// The ALSA utilities' convention comes first in the default output.
const BackendDescriptor alsaOutputPortsBackend = {"ALSA_OUTPUT_PORTS", nullptr, claimsNothing, openOutputPorts, 1,
                                                   listOutputPorts};
