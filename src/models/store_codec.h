#pragma once

#include "models/store_value.h"

#include <QByteArray>
#include <QByteArrayView>

#include <map>
#include <memory>
#include <optional>
#include <typeindex>
#include <unordered_map>

namespace balcor {

class StoreCodecs;

/// Writes the store's own value encoding: a kind tag byte, then the payload.
class StoreWriter
{
public:
    explicit StoreWriter(const StoreCodecs &codecs)
        : m_codecs(codecs)
    { }

    void writeByte(quint8 byte) { m_out.append(static_cast<char>(byte)); }
    void writeValue(const StoreValue &value);
    const QByteArray &bytes() const { return m_out; }
    QByteArray takeBytes() { return std::move(m_out); }

private:
    void writeVarint(quint64 value);
    void writeText(const QString &text);

    const StoreCodecs &m_codecs;
    QByteArray m_out;
    // Nesting of the value being written, bounded as the reader bounds it.
    int m_depth = 0;
};

/// Reads what StoreWriter wrote. Running out of bytes raises RangeError "Not enough bytes
/// available."; an unknown tag or record type raises TypeError.
class StoreReader
{
public:
    StoreReader(QByteArrayView bytes, const StoreCodecs &codecs)
        : m_in(bytes)
        , m_codecs(codecs)
    { }

    quint8 readByte();
    StoreValue readValue();
    bool atEnd() const { return m_pos >= m_in.size(); }
    qsizetype position() const { return m_pos; }

private:
    quint64 readVarint();
    QString readText();
    QByteArrayView take(qsizetype count);
    StoreValue readValue(int depth);

    QByteArrayView m_in;
    qsizetype m_pos = 0;
    const StoreCodecs &m_codecs;
    // Nesting of the record being read: its codec reads the fields through readValue(), which
    // must continue the count rather than start again at zero.
    int m_recordDepth = 0;
};

/// Turns one record type into the store's byte stream and back, under a fixed type number.
class RecordCodec
{
public:
    virtual ~RecordCodec() = default;
    virtual quint8 typeNumber() const = 0;
    virtual std::type_index recordType() const = 0;
    virtual void write(const std::shared_ptr<void> &record, StoreWriter &out) const = 0;
    virtual std::shared_ptr<void> read(StoreReader &in) const = 0;
};

/// Typed base for the record codecs: the field-count byte, then field-number/value pairs.
template<class T>
class TypedRecordCodec : public RecordCodec
{
public:
    std::type_index recordType() const final { return std::type_index(typeid(T)); }
    void write(const std::shared_ptr<void> &record, StoreWriter &out) const final
    {
        writeRecord(*std::static_pointer_cast<T>(record), out);
    }
    std::shared_ptr<void> read(StoreReader &in) const final { return readRecord(in); }

    virtual void writeRecord(const T &record, StoreWriter &out) const = 0;
    virtual std::shared_ptr<T> readRecord(StoreReader &in) const = 0;
};

/// The field table of one stored record: field number → value; later duplicates win.
class RecordFields
{
public:
    /// Reads the count byte and that many (field number, value) pairs.
    static RecordFields read(StoreReader &in);

    std::optional<qint64> optInt(quint8 field, const char *name) const;
    std::optional<QString> optText(quint8 field, const char *name) const;
    std::optional<bool> optBool(quint8 field, const char *name) const;

private:
    const StoreValue *find(quint8 field) const;
    std::map<quint8, StoreValue> m_fields;
};

/// Helpers for writing a record's fields in ascending order.
void writeField(StoreWriter &out, quint8 field, const std::optional<qint64> &value);
void writeField(StoreWriter &out, quint8 field, const std::optional<QString> &value);
void writeField(StoreWriter &out, quint8 field, const std::optional<bool> &value);

/// The registered record codecs, found by type number when reading and by C++ type when writing.
class StoreCodecs
{
public:
    /// Raises std::logic_error when the number or the type is already taken.
    void registerCodec(std::unique_ptr<RecordCodec> codec);
    const RecordCodec *byNumber(quint8 number) const;
    const RecordCodec *byType(std::type_index type) const;

    /// Encodes one value into bytes (records through their codecs).
    QByteArray encode(const StoreValue &value) const;
    /// Decodes a whole value; trailing bytes are an error (TypeError), a short stream a RangeError.
    StoreValue decode(QByteArrayView bytes) const;

private:
    std::map<quint8, std::unique_ptr<RecordCodec>> m_byNumber;
    std::unordered_map<std::type_index, const RecordCodec *> m_byType;
};

} // namespace balcor
