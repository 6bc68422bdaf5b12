/*
 * Holds the waiting requests of each device and gets them run, either by the device itself through
 * Take or by one errand thread that calls the device's runner. Submit, Drive and Poke mark a queue
 * as due and wake that thread; ErrandLoop picks one due queue at a time. The queues and flags are
 * shared under one mutex, which is released before a runner or a done callback is called, so those
 * may call back into the desk.
 */
#include "drive/control_desk.h"

#include <utility>

ControlDesk::ControlDesk(const std::vector<uint32_t>& devices)
{
    // Creating the empty queue is what makes an id known, so Submit accepts requests for it even
    // before Drive.
    for (uint32_t id : devices) queues_[id];
}

ControlDesk::~ControlDesk()
{
    // Joins the errand thread, since destroying a std::thread that is still joinable ends the
    // process.
    Close();
}

void ControlDesk::Refuse(std::vector<DeskRequest>& requests, const std::string& why)
{
    DeskAnswer a;
    a.outcome = DeskAnswer::Outcome::NotDriven;
    a.error = why;
    for (DeskRequest& r : requests)
        if (r.done) r.done(a);
    requests.clear();
}

ControlDesk::Accepted ControlDesk::Submit(uint32_t device, DeskRequest request)
{
    std::vector<DeskRequest> refused;
    std::string why;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return Accepted::Stopped;
        const auto it = queues_.find(device);
        if (it == queues_.end()) return Accepted::UnknownDevice;
        Queue& q = it->second;
        // With 16 requests waiting the 17th is Busy. Requests already removed by Take no longer
        // count.
        if (q.waiting.size() >= kQueueLimit) {
            ++refused_busy_;
            return Accepted::Busy;
        }
        if (!q.not_driven.empty()) {
            why = q.not_driven;
            // Answered on the caller's own thread, so done has already run when Submit returns
            // Queued.
            refused.push_back(std::move(request));
        } else {
            q.waiting.push_back(std::move(request));
            // Without a runner the request simply waits for Drive. If an errand is already due,
            // that pass will find this request too.
            if (q.runner && !q.errand_due) {
                q.errand_due = true;
                wake_.notify_one();
            }
        }
    }
    Refuse(refused, why);
    return Accepted::Queued;
}

bool ControlDesk::Knows(uint32_t device) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queues_.count(device) != 0;
}

void ControlDesk::Drive(uint32_t device, Runner runner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    Queue& q = queues_[device];
    q.runner = std::move(runner);
    // Requests that came in before the device was ready become due at once.
    q.errand_due = !q.waiting.empty();
    if (!errands_.joinable()) errands_ = std::thread([this] { ErrandLoop(); });
    if (q.errand_due) wake_.notify_one();
}

void ControlDesk::NotDriven(uint32_t device, const std::string& why)
{
    std::vector<DeskRequest> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Queue& q = queues_[device];
        // An empty text means "not marked", so an empty reason is replaced to keep the mark
        // visible to Submit.
        q.not_driven = why.empty() ? "the device is not driven" : why;
        q.runner = nullptr;
        refused.swap(q.waiting);
    }
    Refuse(refused, why);
}

void ControlDesk::Leave(uint32_t device, const std::string& why)
{
    std::vector<DeskRequest> refused;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto it = queues_.find(device);
        if (it != queues_.end()) {
            refused.swap(it->second.waiting);
            queues_.erase(it);
        }
        // On the errand thread this wait would never end, because in_errand_ is reset only after
        // the runner returns. An empty in_errand_ differs from any id and ends the wait.
        if (errands_.get_id() != std::this_thread::get_id())
            errand_done_.wait(lock, [&] { return in_errand_ != device; });
    }
    Refuse(refused, why);
}

std::vector<DeskRequest> ControlDesk::Take(uint32_t device)
{
    std::vector<DeskRequest> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = queues_.find(device);
    if (it != queues_.end()) taken.swap(it->second.waiting);
    return taken;
}

void ControlDesk::Poke(uint32_t device)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = queues_.find(device);
    if (it == queues_.end() || it->second.waiting.empty() || !it->second.runner ||
        it->second.errand_due)
        return;
    it->second.errand_due = true;
    wake_.notify_one();
}

void ControlDesk::ErrandLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (closed_) return;
        Runner runner;
        for (auto& [id, q] : queues_) {
            if (!q.errand_due) continue;
            // Cleared before the run, so a request arriving meanwhile can set it again and get
            // another pass.
            q.errand_due = false;
            // A copy, because Leave or Close may drop the queue's own runner while this one runs
            // unlocked.
            runner = q.runner;
            if (runner) in_errand_ = id;
            break;
        }
        if (!runner) {
            // The mutex is held from the scan until the wait begins, so no notification falls in
            // between; a spurious wake only causes another scan.
            wake_.wait(lock);
            continue;
        }
        lock.unlock();
        // A device inside a call runs its requests at the call's end and pokes again.
        (void)runner();
        // Frees whatever the runner captured before Leave is told that the errand is over.
        runner = nullptr;
        lock.lock();
        in_errand_.reset();
        errand_done_.notify_all();
    }
}

void ControlDesk::Close()
{
    std::vector<DeskRequest> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        for (auto& [id, q] : queues_) {
            for (DeskRequest& r : q.waiting) refused.push_back(std::move(r));
            q.waiting.clear();
            q.runner = nullptr;
        }
        wake_.notify_all();
    }
    // Joined without the mutex, which ErrandLoop needs to see closed_ and return. A runner already
    // under way finishes first.
    if (errands_.joinable() && errands_.get_id() != std::this_thread::get_id()) errands_.join();
    Refuse(refused, "devhost is stopping");
}

uint64_t ControlDesk::refused_busy() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_busy_;
}
