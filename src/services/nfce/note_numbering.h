#pragma once

#include <QString>

#include <stdexcept>

namespace balcor {
class LocalStore;
}

namespace balcor::nfce {

/// A number could not be reserved: the store did not take the write. No number is handed out.
class NumberingError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The next note number (nNF) of each series of this installation. A number is reserved, and on
/// disk, before the note that uses it is built, so it is never handed out twice, not even
/// across a crash; a number reserved for a note that was then not sent is voided later, never
/// reused. Kept in the local store with a synchronous write until the fiscal journal holds it.
class NoteNumbering
{
public:
    explicit NoteNumbering(LocalStore &store);

    /// Reserves the next number of `serie` (1 for a series never used). Raises NumberingError
    /// when the write fails, and the number is then not used.
    qint64 reserve(int serie);
    /// The number reserve() would give now, without reserving it (for the fiscal panel).
    qint64 next(int serie) const;

    /// cNF: eight random digits, different from `number`.
    static int randomCode(qint64 number);

    /// The store key of a series' next number.
    static QString storeKey(int serie);

private:
    LocalStore &m_store;
};

} // namespace balcor::nfce
