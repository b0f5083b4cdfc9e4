#pragma once

#include <QLatin1String>

namespace balcor {

class LocalStore;

/// Names of the values kept in the local store.
namespace StoreKey {
inline constexpr QLatin1String authToken {"authToken"};
inline constexpr QLatin1String userId {"userId"};
inline constexpr QLatin1String unit {"unit"};
inline constexpr QLatin1String unitId {"unitId"};
inline constexpr QLatin1String units {"units"};
inline constexpr QLatin1String products {"products"};
inline constexpr QLatin1String professionals {"professionals"};
inline constexpr QLatin1String operatorId {"operatorId"};
inline constexpr QLatin1String professionalId {"professionalId"};
} // namespace StoreKey

/// The one handle to the store that start-up opened; it never opens or creates a store itself.
class StorageService
{
public:
    StorageService() = delete;
    /// Raises std::logic_error when start-up has not opened the store.
    static LocalStore &storage();
    /// Start-up hands the opened store over here (nullptr when it closes it).
    static void install(LocalStore *store);
};

} // namespace balcor
