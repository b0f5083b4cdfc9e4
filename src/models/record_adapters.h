#pragma once

#include "models/product.h"
#include "models/professional.h"
#include "models/store_codec.h"
#include "models/unit.h"

namespace balcor {

/// Store codec of Unit, type number 0, 12 fields.
class UnitAdapter final : public TypedRecordCodec<Unit>
{
public:
    static constexpr quint8 kTypeNumber = 0;
    quint8 typeNumber() const override { return kTypeNumber; }
    void writeRecord(const Unit &unit, StoreWriter &out) const override;
    std::shared_ptr<Unit> readRecord(StoreReader &in) const override;
};

/// Store codec of Product, type number 1, 8 fields.
class ProductAdapter final : public TypedRecordCodec<Product>
{
public:
    static constexpr quint8 kTypeNumber = 1;
    quint8 typeNumber() const override { return kTypeNumber; }
    void writeRecord(const Product &product, StoreWriter &out) const override;
    std::shared_ptr<Product> readRecord(StoreReader &in) const override;
};

/// Store codec of Professional, type number 2, 3 fields.
class ProfessionalAdapter final : public TypedRecordCodec<Professional>
{
public:
    static constexpr quint8 kTypeNumber = 2;
    quint8 typeNumber() const override { return kTypeNumber; }
    void writeRecord(const Professional &professional, StoreWriter &out) const override;
    std::shared_ptr<Professional> readRecord(StoreReader &in) const override;
};

/// Registers the three codecs under their type numbers.
void registerRecordAdapters(StoreCodecs &codecs);

} // namespace balcor
