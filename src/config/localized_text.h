// Texts that exist in both interface languages.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace rv::config {

// A pair of texts, the English member first. Each use picks the member of
// the current language (CurrentLanguage), so a pair may be defined before
// the language is fixed.
struct LocalizedText {
  std::string_view en;
  std::string_view ru;

  // The Russian member when CurrentLanguage is "ru", else the English one.
  std::string_view Get() const;
  // The same as text, so that a pair formats as its current member.
  std::string String() const { return std::string(Get()); }
};

namespace text {

inline constexpr LocalizedText kValidUserName{"Valid user name", "Действительное имя пользователя"};
inline constexpr LocalizedText kValidUserPassword{"Valid user password",
                                                  "Действительный пароль пользователя"};
inline constexpr LocalizedText kValidAuthToken{"Valid auth token",
                                               "Действительный токен пользователя"};
inline constexpr LocalizedText kUseLDAP{"Use LDAP authentication",
                                        "Использовать LDAP аутентификацию"};
inline constexpr LocalizedText kValidHostName{
    "Valid host name with running trovi history server",
    "Действительное имя хоста с запущенным сервером trovir"};
inline constexpr LocalizedText kGRPCPort{"Defines port for gRPC API", "Указать порт для gRPC API"};
inline constexpr LocalizedText kPrintVersion{"Print version the program",
                                             "Вывести версию программы"};
inline constexpr LocalizedText kShowHelp{"Show help", "Показать справку"};
inline constexpr LocalizedText kBranchNameOrID{"Branch name or id", "Имя или ID ветки"};
inline constexpr LocalizedText kSnapshotNameOrID{
    "Snapshot name or id. It is possible to specify only the snapshot id without specifying the "
    "project and branch.",
    "Имя или ID снимка. Возможно указать только id снимка без указаний проекта и ветки."};
inline constexpr LocalizedText kProjectNameOrID{"Project name or id", "Имя или ID проекта"};
inline constexpr LocalizedText kLogFileLocation{"Log file location %v", "Путь к лог файлу %v"};
inline constexpr LocalizedText kTrustedCACertPath{
    "Trusted CA cert path. Example: /usr/local/certs/* , /usr/local/certs/ca.crt, "
    "/usr/local/certs/ca*.crt",
    "Путь к папке с сертификатами корневых центров. Пример: /usr/local/certs/* , "
    "/usr/local/certs/ca.crt, /usr/local/certs/ca*.crt"};
inline constexpr LocalizedText kCannotUseCACert{
    "Can not use certificate [%v] as CA cert",
    "Не могу использовать сертификат [%v] в качестве CA сертификата"};
inline constexpr LocalizedText kOverwriteMode{"Overwrite mode: none, force, last",
                                              "Режим перезаписи: none, force, last"};

// Every pair, in the order above.
inline constexpr std::array<const LocalizedText*, 15> kAll = {
    &kValidUserName,     &kValidUserPassword, &kValidAuthToken,  &kUseLDAP,
    &kValidHostName,     &kGRPCPort,          &kPrintVersion,    &kShowHelp,
    &kBranchNameOrID,    &kSnapshotNameOrID,  &kProjectNameOrID, &kLogFileLocation,
    &kTrustedCACertPath, &kCannotUseCACert,   &kOverwriteMode,
};

}  // namespace text
}  // namespace rv::config
