// The texts the operator window shows, exactly as the operators know them.
#pragma once

#include <string>

namespace tessar::texts {

// Russian texts shown to the operator as they stand. The password form turns them into QString
// with QString::fromUtf8, so they are kept as UTF-8 literals.
inline constexpr const char kApplicationTitle[] = "Драйвер Tessar";
inline constexpr const char kMainCaption[] = "Драйвер - Tessar";
inline constexpr const char kTitleBand[] = "КПО Vormal - Драйвер Tessar";
// Each caption is a compile-time constant with no placeholder. Unlike the error texts further
// down, it is shown directly and never passed through Filled.
inline constexpr const char kStatusToolbar[] = "Состояние";
inline constexpr const char kSettingsToolbar[] = "Настройки";
inline constexpr const char kStationLink[] = "Контроль связи со станцией";
inline constexpr const char kStartTime[] = "Дата и время запуска";
inline constexpr const char kClosingPassword[] = "Пароль для закрытия";
inline constexpr const char kElapsedBefore[] = "Время с последнего сообщения";
inline constexpr const char kServerLink[] = "Связь с сервером сообщений";
inline constexpr const char kPortBefore[] = "Com Port";
inline constexpr const char kMessageCount[] = "Количество сообщений";
inline constexpr const char kDuplicateCount[] = "Количество дублей";
inline constexpr const char kPortGroup[] = "Com порт";
// These are the captions of the setup page's stop, start and rescan commands. kComPortInvalid
// quotes «Остановить», «Сканировать заново» and «Запустить» word for word, so renaming a button
// means changing that text as well.
inline constexpr const char kStop[] = "Остановить";
inline constexpr const char kStart[] = "Запустить";
inline constexpr const char kRescan[] = "Сканировать заново";
// Title and prompt of TForm2, the password form that guards closing the driver and stopping the
// receiver port.
inline constexpr const char kPasswordCaption[] = "Закрытый доступ";
inline constexpr const char kPasswordPrompt[] = "Введите пароль для доступа";
// Button captions of TForm2. "Отмена" ends the form with kGateCancelled (2), and StopReceiverPort
// answers that result without any notice.
inline constexpr const char kOk[] = "ОК";
inline constexpr const char kCancel[] = "Отмена";
inline constexpr const char kNoticeCaption[] = "advsm";
inline constexpr const char kWrongPassword[] = "Не правильный пароль.";
// StopReceiverPort shows this for every gate result other than kGateAccepted or kGateCancelled,
// for example kGateWrong (4) after a mistyped entry.
inline constexpr const char kAccessDenied[] = "Неправильный пароль. В доступе отказано";
// StartReceiverPort shows this when PortNumberOf finds no number in the list entry, for example
// with an empty list. The port state is still posted afterwards, unless the driver stopped while
// the notice was open.
inline constexpr const char kNoPortToStart[] = "Порт не выбран: нажмите «Сканировать заново»";
// Captions of the tray menu's actions N4 and N6 in TForm1.
inline constexpr const char kTrayRestore[] = "Восстановить";
inline constexpr const char kTrayClose[] = "Закрыть";
// Marks the running port in the port list, which a scan cannot find free.
inline constexpr const char kPortInUse[] = " (используется)";

// The error boxes: what happened and what to do, for the operator. Standard
// error gets an English text for the administrator. "%1" stands for a port,
// a path or a directory.
inline constexpr const char kPortMissingOrHeld[] =
    "Порт приёмника %1 не открывается: устройства нет или порт занят другой программой. "
    "Проверьте, что приёмник подключён, и закройте программу, которая заняла порт. "
    "Драйвер сам повторяет попытки открыть порт.";
// This and the other port texts carry one "%1", which Filled replaces with the port name.
inline constexpr const char kPortRefusesSettings[] =
    "Порт %1 не принимает настройки линии: вероятно, к нему подключён не приёмник. "
    "Проверьте, какой порт выбран на странице «Настройки». "
    "Драйвер сам повторяет попытки открыть порт.";
inline constexpr const char kReceiverSilent[] =
    "Приёмник на порту %1 не отвечает. Проверьте питание приёмника и его кабель. "
    "Драйвер сам повторяет попытки открыть порт.";
inline constexpr const char kPortNotOpened[] =
    "Порт приёмника %1 не открывается. Проверьте, что приёмник подключён и на странице "
    "«Настройки» выбран его порт. Драйвер сам повторяет попытки открыть порт.";
// The steps must come in this order: SelectPort ignores the operator's choice while a port is
// running, so "Остановить" has to come first.
inline constexpr const char kComPortInvalid[] =
    "Порт приёмника в настройках драйвера указан неверно («%1»), порт не открыт. "
    "Выберите порт на странице «Настройки»: «Остановить», «Сканировать заново», порт в списке, "
    "«Запустить».";
inline constexpr const char kLibraryNotLoaded[] =
    "Библиотека связи с приёмником %1 не загружается, и драйвер работает без приёмника: "
    "сообщения с него не поступают. Сообщите администратору: драйвер нужно переустановить.";
inline constexpr const char kLibraryIncomplete[] =
    "В библиотеке связи с приёмником %1 не хватает функций, и часть работы с приёмником не "
    "выполняется. Сообщите администратору: нужна библиотека того же выпуска, что и драйвер.";
// This and the following texts have no "%1". Passed through Filled, they come back unchanged.
inline constexpr const char kLocalServiceSettings[] =
    "Настройки локальной службы TCP (TcpAddress, TcpAllow в tessard.ini) неверны, служба "
    "закрыта; драйвер работает без неё. Сообщите администратору.";
inline constexpr const char kLocalServiceNoPort[] =
    "Порт локальной службы TCP занят или недоступен; драйвер работает без неё. Сообщите "
    "администратору.";
inline constexpr const char kMetricsOff[] =
    "Метрики для наблюдения за драйвером выключены: их настройка неверна или порт занят. "
    "Драйвер продолжает работу. Сообщите администратору.";
// Here "%1" is the directory the running copy works in.
inline constexpr const char kAnotherCopy[] =
    "Драйвер уже работает в каталоге %1, вторая копия не запускается. Ничего делать не нужно: "
    "события принимает уже работающий драйвер.";
// Here "%1" is the path of the zone state file.
inline constexpr const char kZoneFileUnusable[] =
    "Файл состояния зон %1 недоступен, драйвер не запущен. Сообщите администратору: файл и его "
    "каталог должны быть доступны драйверу для чтения и записи. Затем запустите драйвер снова.";
inline constexpr const char kEventsFault[] =
    "Неполадка при сохранении или обработке событий. Драйвер продолжает работу, но события могут "
    "не приниматься, пока неполадка не устранена. Сообщите администратору: подробности записаны "
    "в журнал работы драйвера.";
inline constexpr const char kDriverFault[] =
    "Неполадка в работе драйвера; драйвер продолжает работу. Сообщите администратору: "
    "подробности записаны в журнал работы драйвера.";

// `text` with its "%1" replaced by `value`.
inline std::string Filled(const char* text, const std::string& value) {
  // Works on a copy so the constant itself stays untouched. `text` must not be null, because
  // building a std::string from a null pointer is undefined.
  std::string filled = text;
  // Only the first "%1" is replaced and the inserted value is not searched again. For example,
  // Filled(kReceiverSilent, "COM3") gives "Приёмник на порту COM3 не отвечает. …", and a value
  // that itself contains "%1" is kept literally.
  if (const size_t at = filled.find("%1"); at != std::string::npos)
    filled.replace(at, 2, value);
  // A text without "%1" comes back as an unchanged copy.
  return filled;
}

}  // namespace tessar::texts
