/*
 * Fills a shared factory with creators of cache replacement policies during static initialisation.
 * The key is the number of ways: 1 and 2 ways get FixedLRU, 4 to 32 get FixedPseudoLRU.
 */
#include "util/Cache.h"

namespace kestro::util {

FixedCacheReplacementInterface::PolicyFactory* FixedCacheReplacementInterface::GetFactory() {
    return Singleton<PolicyFactory>::Instance();
}

namespace {

// Each instantiation is a plain function of the same type, so different policy classes can be
// registered through one signature.
template <typename Policy> FixedCacheReplacementInterface* Create() {
    return new Policy();
}

// GetFactory() lives in this file, so whoever uses the factory links these registrations too.
const bool registered = [] {
    using Interface = FixedCacheReplacementInterface;
    Interface::PolicyFactory* factory = Interface::GetFactory();
    factory->Register(Interface::kWays1, &Create<impl::FixedLRU<1>>);
    factory->Register(Interface::kWays2, &Create<impl::FixedLRU<2>>);
    factory->Register(Interface::kWays4, &Create<impl::FixedPseudoLRU<4>>);
    factory->Register(Interface::kWays8, &Create<impl::FixedPseudoLRU<8>>);
    factory->Register(Interface::kWays16, &Create<impl::FixedPseudoLRU<16>>);
    factory->Register(Interface::kWays32, &Create<impl::FixedPseudoLRU<32>>);
    return true;
}();

} // namespace
} // namespace kestro::util
