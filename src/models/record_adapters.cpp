#include "models/record_adapters.h"

namespace balcor {

// Field numbers are part of the stored format: append new fields, never renumber.

void UnitAdapter::writeRecord(const Unit &unit, StoreWriter &out) const
{
    out.writeByte(16);
    writeField(out, 0, unit.id);
    writeField(out, 1, unit.name);
    writeField(out, 2, unit.envId);
    writeField(out, 3, unit.satSignAc);
    writeField(out, 4, unit.federalTaxId);
    writeField(out, 5, unit.stateTaxId);
    writeField(out, 6, unit.printerModel);
    writeField(out, 7, unit.stateName);
    writeField(out, 8, unit.cscId);
    writeField(out, 9, unit.cscToken);
    writeField(out, 10, unit.fiscal);
    writeField(out, 11, unit.satActivationCode);
    writeField(out, 12, unit.crt);
    writeField(out, 13, unit.pIbsSn);
    writeField(out, 14, unit.pCbsSn);
    writeField(out, 15, unit.regimeRegularIbsCbs);
}

std::shared_ptr<Unit> UnitAdapter::readRecord(StoreReader &in) const
{
    const RecordFields f = RecordFields::read(in);
    auto unit = std::make_shared<Unit>();
    unit->id = f.optInt(0, "Unit.id");
    unit->name = f.optText(1, "Unit.name");
    unit->envId = f.optInt(2, "Unit.envId");
    unit->satSignAc = f.optText(3, "Unit.satSignAc");
    unit->federalTaxId = f.optText(4, "Unit.federalTaxId");
    unit->stateTaxId = f.optText(5, "Unit.stateTaxId");
    unit->printerModel = f.optText(6, "Unit.printerModel");
    unit->stateName = f.optText(7, "Unit.stateName");
    unit->cscId = f.optInt(8, "Unit.cscId");
    unit->cscToken = f.optText(9, "Unit.cscToken");
    unit->fiscal = f.optBool(10, "Unit.fiscal");
    unit->satActivationCode = f.optText(11, "Unit.satActivationCode");
    unit->crt = f.optInt(12, "Unit.crt");
    unit->pIbsSn = f.optText(13, "Unit.pIbsSn");
    unit->pCbsSn = f.optText(14, "Unit.pCbsSn");
    unit->regimeRegularIbsCbs = f.optBool(15, "Unit.regimeRegularIbsCbs");
    return unit;
}

void ProductAdapter::writeRecord(const Product &product, StoreWriter &out) const
{
    out.writeByte(11);
    writeField(out, 0, product.id);
    writeField(out, 1, product.ncm);
    writeField(out, 2, product.cfop);
    writeField(out, 3, product.measurementId);
    writeField(out, 4, product.originId);
    writeField(out, 5, product.csosnId);
    writeField(out, 6, product.pisId);
    writeField(out, 7, product.cofinsId);
    writeField(out, 8, product.cAtivSn);
    writeField(out, 9, product.ibsCbsCst);
    writeField(out, 10, product.cClassTrib);
}

std::shared_ptr<Product> ProductAdapter::readRecord(StoreReader &in) const
{
    const RecordFields f = RecordFields::read(in);
    auto product = std::make_shared<Product>();
    product->id = f.optInt(0, "Product.id");
    product->ncm = f.optText(1, "Product.ncm");
    product->cfop = f.optText(2, "Product.cfop");
    product->measurementId = f.optText(3, "Product.measurementId");
    product->originId = f.optInt(4, "Product.originId");
    product->csosnId = f.optText(5, "Product.csosnId");
    product->pisId = f.optText(6, "Product.pisId");
    product->cofinsId = f.optText(7, "Product.cofinsId");
    product->cAtivSn = f.optText(8, "Product.cAtivSn");
    product->ibsCbsCst = f.optText(9, "Product.ibsCbsCst");
    product->cClassTrib = f.optText(10, "Product.cClassTrib");
    return product;
}

void ProfessionalAdapter::writeRecord(const Professional &professional, StoreWriter &out) const
{
    out.writeByte(3);
    writeField(out, 0, professional.id);
    writeField(out, 1, professional.name);
    writeField(out, 2, professional.profile);
}

std::shared_ptr<Professional> ProfessionalAdapter::readRecord(StoreReader &in) const
{
    const RecordFields f = RecordFields::read(in);
    auto professional = std::make_shared<Professional>();
    professional->id = f.optInt(0, "Professional.id");
    professional->name = f.optText(1, "Professional.name");
    professional->profile = f.optText(2, "Professional.profile");
    return professional;
}

void registerRecordAdapters(StoreCodecs &codecs)
{
    codecs.registerCodec(std::make_unique<UnitAdapter>());
    codecs.registerCodec(std::make_unique<ProductAdapter>());
    codecs.registerCodec(std::make_unique<ProfessionalAdapter>());
}

} // namespace balcor
