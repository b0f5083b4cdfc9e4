#include "models/store_codec.h"

#include "models/errors.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace balcor {

namespace {

// Kind tags of the value encoding. Stored files depend on these numbers: never renumber.
enum Tag : quint8 {
    TagNothing = 0,
    TagText = 1,
    TagInt = 2,
    TagDouble = 3,
    TagFalse = 4,
    TagTrue = 5,
    TagList = 6,
    TagMap = 7,
    TagRecord = 8,
};

// Deep enough for any JSON the back office sends, shallow enough that a damaged or hostile file
// cannot exhaust the stack.
constexpr int kMaxDepth = 64;

const char *const kNotEnoughBytes = "Not enough bytes available.";

void appendLittleEndian(QByteArray &out, quint64 bits)
{
    for (int i = 0; i < 8; ++i)
        out.append(static_cast<char>((bits >> (8 * i)) & 0xFFu));
}

/// Sets a nesting level for the values written or read inside a list, map or record, and puts
/// the outer one back afterwards, exception or not.
class ScopedLevel
{
public:
    ScopedLevel(int &level, int value)
        : m_level(level)
        , m_outer(level)
    {
        m_level = value;
    }
    ~ScopedLevel() { m_level = m_outer; }
    ScopedLevel(const ScopedLevel &) = delete;
    ScopedLevel &operator=(const ScopedLevel &) = delete;

private:
    int &m_level;
    const int m_outer;
};

quint64 readLittleEndian(QByteArrayView bytes)
{
    quint64 bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= quint64(static_cast<quint8>(bytes[i])) << (8 * i);
    return bits;
}

} // namespace

// ---- writer ---------------------------------------------------------------------------------

void StoreWriter::writeVarint(quint64 value)
{
    while (value >= 0x80) {
        writeByte(static_cast<quint8>(value | 0x80));
        value >>= 7;
    }
    writeByte(static_cast<quint8>(value));
}

void StoreWriter::writeText(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    writeVarint(static_cast<quint64>(utf8.size()));
    m_out.append(utf8);
}

void StoreWriter::writeValue(const StoreValue &value)
{
    // What the reader would refuse must not reach the file: the store would not open again.
    if (m_depth > kMaxDepth)
        throw FormatError("value nested too deeply to be stored");
    switch (value.kind()) {
    case StoreValue::Kind::Nothing:
        writeByte(TagNothing);
        return;
    case StoreValue::Kind::Text:
        writeByte(TagText);
        writeText(value.asText());
        return;
    case StoreValue::Kind::Int:
        writeByte(TagInt);
        appendLittleEndian(m_out, static_cast<quint64>(value.asInt()));
        return;
    case StoreValue::Kind::Double: {
        writeByte(TagDouble);
        const double d = value.asDouble();
        quint64 bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        appendLittleEndian(m_out, bits);
        return;
    }
    case StoreValue::Kind::Bool:
        writeByte(value.asBool() ? TagTrue : TagFalse);
        return;
    case StoreValue::Kind::List: {
        const auto &items = *value.asList();
        writeByte(TagList);
        writeVarint(items.size());
        const ScopedLevel inner(m_depth, m_depth + 1);
        for (const auto &item : items)
            writeValue(item);
        return;
    }
    case StoreValue::Kind::Map: {
        const auto &entries = *value.asMap();
        writeByte(TagMap);
        writeVarint(entries.size());
        const ScopedLevel inner(m_depth, m_depth + 1);
        for (const auto &[key, item] : entries) {
            writeText(key);
            writeValue(item);
        }
        return;
    }
    case StoreValue::Kind::Record: {
        const RecordCodec *codec = m_codecs.byType(value.recordType());
        if (!codec)
            throw TypeError(std::string("no codec registered for record type ")
                            + value.recordType().name());
        writeByte(TagRecord);
        writeByte(codec->typeNumber());
        const ScopedLevel inner(m_depth, m_depth + 1);
        codec->write(value.recordObject(), *this);
        return;
    }
    }
}

// ---- reader ---------------------------------------------------------------------------------

QByteArrayView StoreReader::take(qsizetype count)
{
    if (count < 0 || count > m_in.size() - m_pos)
        throw RangeError(kNotEnoughBytes);
    const QByteArrayView part = m_in.sliced(m_pos, count);
    m_pos += count;
    return part;
}

quint8 StoreReader::readByte()
{
    return static_cast<quint8>(take(1)[0]);
}

quint64 StoreReader::readVarint()
{
    quint64 value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        const quint8 byte = readByte();
        value |= quint64(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
    throw FormatError("malformed length in stored value");
}

QString StoreReader::readText()
{
    const quint64 length = readVarint();
    if (length > static_cast<quint64>(m_in.size() - m_pos))
        throw RangeError(kNotEnoughBytes);
    const QByteArrayView utf8 = take(static_cast<qsizetype>(length));
    return QString::fromUtf8(utf8);
}

StoreValue StoreReader::readValue()
{
    return readValue(m_recordDepth);
}

StoreValue StoreReader::readValue(int depth)
{
    if (depth > kMaxDepth)
        throw FormatError("stored value nested too deeply");
    const quint8 tag = readByte();
    switch (tag) {
    case TagNothing:
        return {};
    case TagText:
        return StoreValue::text(readText());
    case TagInt:
        return StoreValue::integer(static_cast<qint64>(readLittleEndian(take(8))));
    case TagDouble: {
        const quint64 bits = readLittleEndian(take(8));
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return StoreValue::real(d);
    }
    case TagFalse:
        return StoreValue::boolean(false);
    case TagTrue:
        return StoreValue::boolean(true);
    case TagList: {
        const quint64 count = readVarint();
        // Every element takes at least one byte: a count beyond the rest is a short stream.
        if (count > static_cast<quint64>(m_in.size() - m_pos))
            throw RangeError(kNotEnoughBytes);
        auto items = std::make_shared<StoreList>();
        items->reserve(count);
        for (quint64 i = 0; i < count; ++i)
            items->push_back(readValue(depth + 1));
        return StoreValue::list(std::move(items));
    }
    case TagMap: {
        const quint64 count = readVarint();
        if (count > static_cast<quint64>(m_in.size() - m_pos) / 2)
            throw RangeError(kNotEnoughBytes);
        auto entries = std::make_shared<StoreMap>();
        entries->reserve(count);
        for (quint64 i = 0; i < count; ++i) {
            QString key = readText();
            entries->emplace_back(std::move(key), readValue(depth + 1));
        }
        return StoreValue::map(std::move(entries));
    }
    case TagRecord: {
        const quint8 number = readByte();
        const RecordCodec *codec = m_codecs.byNumber(number);
        if (!codec)
            throw TypeError("stored record of unregistered type " + std::to_string(number));
        // Records inside records are bounded like lists and maps, or a damaged file could
        // exhaust the stack four bytes per level.
        const ScopedLevel inner(m_recordDepth, depth + 1);
        std::shared_ptr<void> object = codec->read(*this);
        return StoreValue::fromRecord(codec->recordType(), std::move(object));
    }
    default:
        break;
    }
    throw FormatError("unknown kind tag " + std::to_string(tag) + " in stored value");
}

// ---- record fields --------------------------------------------------------------------------

RecordFields RecordFields::read(StoreReader &in)
{
    RecordFields fields;
    const quint8 count = in.readByte();
    for (int i = 0; i < count; ++i) {
        const quint8 number = in.readByte();
        fields.m_fields[number] = in.readValue();
    }
    return fields;
}

const StoreValue *RecordFields::find(quint8 field) const
{
    const auto it = m_fields.find(field);
    return it == m_fields.end() ? nullptr : &it->second;
}

namespace {
[[noreturn]] void fieldKindError(const char *name, const char *expected, const StoreValue &found)
{
    throw TypeError(std::string("stored field ") + name + ": expected " + expected + ", found "
                    + StoreValue::kindName(found.kind()));
}
} // namespace

std::optional<qint64> RecordFields::optInt(quint8 field, const char *name) const
{
    const StoreValue *v = find(field);
    if (!v || v->isNothing())
        return std::nullopt;
    if (v->kind() != StoreValue::Kind::Int)
        fieldKindError(name, "a whole number", *v);
    return v->asInt();
}

std::optional<QString> RecordFields::optText(quint8 field, const char *name) const
{
    const StoreValue *v = find(field);
    if (!v || v->isNothing())
        return std::nullopt;
    if (v->kind() != StoreValue::Kind::Text)
        fieldKindError(name, "a text", *v);
    return v->asText();
}

std::optional<bool> RecordFields::optBool(quint8 field, const char *name) const
{
    const StoreValue *v = find(field);
    if (!v || v->isNothing())
        return std::nullopt;
    if (v->kind() != StoreValue::Kind::Bool)
        fieldKindError(name, "a boolean", *v);
    return v->asBool();
}

void writeField(StoreWriter &out, quint8 field, const std::optional<qint64> &value)
{
    out.writeByte(field);
    out.writeValue(value ? StoreValue::integer(*value) : StoreValue());
}

void writeField(StoreWriter &out, quint8 field, const std::optional<QString> &value)
{
    out.writeByte(field);
    out.writeValue(value ? StoreValue::text(*value) : StoreValue());
}

void writeField(StoreWriter &out, quint8 field, const std::optional<bool> &value)
{
    out.writeByte(field);
    out.writeValue(value ? StoreValue::boolean(*value) : StoreValue());
}

// ---- registry -------------------------------------------------------------------------------

void StoreCodecs::registerCodec(std::unique_ptr<RecordCodec> codec)
{
    const quint8 number = codec->typeNumber();
    if (m_byNumber.count(number) || m_byType.count(codec->recordType()))
        throw std::logic_error("record codec registered twice: type number "
                               + std::to_string(number));
    m_byType.emplace(codec->recordType(), codec.get());
    m_byNumber.emplace(number, std::move(codec));
}

const RecordCodec *StoreCodecs::byNumber(quint8 number) const
{
    const auto it = m_byNumber.find(number);
    return it == m_byNumber.end() ? nullptr : it->second.get();
}

const RecordCodec *StoreCodecs::byType(std::type_index type) const
{
    const auto it = m_byType.find(type);
    return it == m_byType.end() ? nullptr : it->second;
}

QByteArray StoreCodecs::encode(const StoreValue &value) const
{
    StoreWriter writer(*this);
    writer.writeValue(value);
    return writer.takeBytes();
}

StoreValue StoreCodecs::decode(QByteArrayView bytes) const
{
    StoreReader reader(bytes, *this);
    StoreValue value = reader.readValue();
    if (!reader.atEnd())
        throw FormatError("trailing bytes after stored value");
    return value;
}

} // namespace balcor
