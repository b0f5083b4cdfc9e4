#pragma once

#include <QFunctionPointer>
#include <QString>

#include <memory>

namespace balcor {

namespace platform {
class LoadedLibrary;
}

/// The SAT vendor's shared library, opened from one file. It is never unloaded: vendors' libraries
/// keep device handles and threads of their own that an unload would leave dangling.
class SatLibrary final
{
public:
    // The vendor's exported functions. 64-bit Windows has a single calling convention; 32-bit
    // builds would have to pick cdecl or stdcall per vendor, so the program is built 64-bit only.
    using EnviarDadosVendaFunction
            = char *(*)(int numeroSessao, char *codigoDeAtivacao, char *dadosVenda);
    using CancelarUltimaVendaFunction = char *(*)(int numeroSessao, char *codigoDeAtivacao,
                                                  char *chave, char *dadosCancelamento);
    /// The device status check ("08000" when it is in operation); the command-line tool uses it.
    using ConsultarSATFunction = char *(*)(int numeroSessao);
    /// The answer the device gave to an earlier session (cNumeroDeSessao): how a call whose
    /// answer never arrived is recovered.
    using ConsultarNumeroSessaoFunction
            = char *(*)(int numeroSessao, char *codigoDeAtivacao, int cNumeroDeSessao);

    /// Opens the file at `path`; nullptr when it cannot be loaded, with the loader's own reason
    /// in `reason` when one is given. On Windows the library's own dependencies are searched in
    /// its folder and the system's folders only (never the working directory or PATH).
    static std::unique_ptr<SatLibrary> open(const QString &path, QString *reason = nullptr);
    ~SatLibrary();

    SatLibrary(const SatLibrary &) = delete;
    SatLibrary &operator=(const SatLibrary &) = delete;

    /// The exported function of that name, looked up now; nullptr when the library lacks it.
    /// Touches nothing but the loader, so a worker thread may call it while the owner waits.
    QFunctionPointer resolve(const char *name) const;

    /// The path it was opened from, as given to open().
    const QString &path() const { return m_path; }

private:
    SatLibrary(std::unique_ptr<platform::LoadedLibrary> library, QString path);

    std::unique_ptr<platform::LoadedLibrary> m_library;
    QString m_path;
};

} // namespace balcor
