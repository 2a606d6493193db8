#include "ioc/Context.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

namespace kestro::ioc {

namespace {
std::atomic<Context*> global_context{nullptr};
// Shared with the shared-library loader: global-context creation and library loading are
// serialised by one process-wide mutex.
concurrent::Mutex* const process_mutex = util::ThreadSafeSingleton<concurrent::Mutex>::Instance();

// The contexts of the process and the registered items (an item registered in two contexts is
// counted twice), for the handle checks of the plug-in C functions.
struct LiveObjects {
    concurrent::Mutex mutex{false};
    std::unordered_set<const void*> contexts;
    std::unordered_map<const void*, uint32_t> items;
};
LiveObjects& Live() {
    static LiveObjects* const live = new LiveObjects();
    return *live;
}

void AddLiveItem(const void* item) {
    LiveObjects& live = Live();
    concurrent::ScopedLock lock(live.mutex);
    ++live.items[item];
}

void RemoveLiveItem(const void* item) {
    LiveObjects& live = Live();
    concurrent::ScopedLock lock(live.mutex);
    auto found = live.items.find(item);
    if (found != live.items.end() && --found->second == 0) {
        live.items.erase(found);
    }
}
} // namespace

Context::Context(Context* parent, int level, uint32_t id, const char* name)
    : parent_(parent), id_(id), level_(level), children_mutex_(false), items_mutex_(false) {
    CopyItemName(name_, name);
    LiveObjects& live = Live();
    concurrent::ScopedLock lock(live.mutex);
    live.contexts.insert(this);
}

Context::~Context() {
    {
        LiveObjects& live = Live();
        concurrent::ScopedLock lock(live.mutex);
        live.contexts.erase(this);
    }
    // Children first, smallest id first. Each child removes itself from children_ under
    // children_mutex_, so the mutex must not be held while it is destroyed.
    for (;;) {
        Context* child = nullptr;
        children_mutex_.acquire();
        if (!children_.empty()) {
            child = children_.begin()->second;
        }
        children_mutex_.release();
        if (child == nullptr) {
            break;
        }
        delete child;
    }
    // Items from the last registered to the first.
    while (!item_order_.empty()) {
        ContextItemInterface* item = item_order_.back();
        item_order_.pop_back();
        RemoveLiveItem(item);
        delete item;
    }
    items_.clear();
    if (parent_ != nullptr) {
        parent_->children_mutex_.acquire();
        auto found = parent_->children_.find(id_);
        if (found != parent_->children_.end() && found->second == this) {
            parent_->children_.erase(found);
        }
        parent_->children_mutex_.release();
    }
}

bool Context::IsLive(const void* context) {
    LiveObjects& live = Live();
    concurrent::ScopedLock lock(live.mutex);
    return context != nullptr && live.contexts.count(context) != 0;
}

bool Context::IsRegisteredItem(const void* item) {
    LiveObjects& live = Live();
    concurrent::ScopedLock lock(live.mutex);
    return item != nullptr && live.items.count(item) != 0;
}

Context* Context::GlobalPtr() {
    Context* context = global_context.load(std::memory_order_acquire);
    if (context != nullptr) {
        return context;
    }
    process_mutex->acquire();
    context = global_context.load(std::memory_order_relaxed);
    if (context == nullptr) {
        context = new Context(nullptr, kGlobal, 0, kNGlobal);
        global_context.store(context, std::memory_order_release);
    }
    process_mutex->release();
    return context;
}

Context* Context::create_context(uint32_t id, const char* name) {
    concurrent::ScopedLock lock(children_mutex_);
    auto found = children_.find(id);
    if (found != children_.end()) {
        return found->second;
    }
    Context* child = new Context(this, level_ + 1, id, name);
    children_.emplace(id, child);
    return child;
}

Context* Context::get_context(uint32_t id) const {
    auto found = children_.find(id);
    return found == children_.end() ? nullptr : found->second;
}

ContextItemInterface* Context::get_item(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (ContextItemInterface* item : items_) {
        if (strcmp(item->get_name(), name) == 0) {
            return item;
        }
    }
    return nullptr;
}

ContextItemInterface* Context::insert_locked(ContextItemInterface* item) {
    if (!items_.insert(item).second) {
        return nullptr;
    }
    item_order_.push_back(item);
    AddLiveItem(item);
    return item;
}

ContextItemInterface* Context::create_item(int type, const char* name) {
    items_mutex_.acquire();
    ContextItemInterface* found = get_item(name);
    items_mutex_.release();
    if (found != nullptr) {
        return found;
    }
    // Built outside the lock: item constructors may themselves use the registry.
    ContextItemInterface* item = ContextItemInterfaceFactory::create(this, type, name);
    if (item == nullptr) {
        return nullptr;
    }
    concurrent::ScopedLock lock(items_mutex_);
    found = get_item(name);
    if (found != nullptr) {
        // Another thread registered the name meanwhile: the first registration wins.
        delete item;
        return found;
    }
    return insert_locked(item);
}

ContextItemInterface* Context::register_item(ContextItemInterface* item) {
    if (item == nullptr) {
        return nullptr;
    }
    concurrent::ScopedLock lock(items_mutex_);
    return insert_locked(item);
}

bool Context::unregister_item(ContextItemInterface* item) {
    concurrent::ScopedLock lock(items_mutex_);
    // Found by identity: the destructor may already have deleted other items, whose names the
    // set's ordering would read.
    auto found = std::find(items_.begin(), items_.end(), item);
    if (found == items_.end()) {
        return false;
    }
    items_.erase(found);
    auto ordered = std::find(item_order_.begin(), item_order_.end(), item);
    if (ordered != item_order_.end()) {
        item_order_.erase(ordered);
        RemoveLiveItem(item);
    }
    return true;
}

} // namespace kestro::ioc
