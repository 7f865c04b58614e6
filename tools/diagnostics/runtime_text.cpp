/*
 * Turns the runtime's messages and codes into English sentences for the person running a program.
 * A message is first compared with a table of fixed texts, then with patterns that carry one name,
 * then with two hand-written parsers for messages that carry several parts. A separate table maps
 * codes to more general sentences, and the headline function falls back to it when the message is
 * not recognised. The tables are constant and the functions keep no state, so calls may come in
 * any order. Sentences are returned as new strings that do not point into the caller's text.
 */
#include "diagnostics/runtime_text.h"

#include <array>
#include <utility>

namespace kestu::tools {
namespace {

// A fixed message and its English. The message must be equal byte for byte, final period included,
// so a row stops matching as soon as the runtime's wording changes by one character; the lookup
// then goes on to the patterns and, in runtimeHeadline, to the code. Both views point at string
// literals, which live as long as the program.
struct Exact {
  std::string_view message;
  std::string_view english;
};

// Messages without names or figures in them, as the runtime writes them.
constexpr Exact EXACT[] = {
    // Budgets and the run as a whole.
    {"Исчерпан общий бюджет шагов.", "the run used up its step budget (maxSteps)"},
    {"Исчерпан общий бюджет вызовов адаптеров.",
     "the run used up its tool-call budget (maxAdapterCalls)"},
    {"Истёк срок выполнения.", "the run's time ran out (deadlineMs)"},
    {"Выполнение отменено.", "the run was cancelled"},
    {"Полный результат превышает общий бюджет выходных байтов.",
     "the run's receipt is larger than its output budget (maxOutputBytes)"},
    {"Исполнение завершилось ошибкой.", "the run failed"},
    {"Неверные поля учёта токенов.",
     "the tool's usage report needs inputTokens and outputTokens (and optionally "
     "reasoningTokens), nothing else"},
    {"Использование токенов должно быть неотрицательным безопасным целым.",
     "the tool's token counts must be whole numbers, not negative"},
    {"Reasoning usage должен быть безопасным целым либо null.",
     "the tool's reasoningTokens must be a whole number or null"},
    // Inputs and options.
    {"Превышен размер входных данных.", "the inputs are larger than the runtime accepts"},
    {"Передан необъявленный вход.", "an input was given that the program does not declare"},
    {"Исполняется только программа, выданная compiler.",
     "only a program issued by the compiler can be run"},
    {"Неподдерживаемая версия compiler-issued AST.",
     "the compiled program is of a version this runtime does not run"},
    {"Неизвестная настройка исполнителя.", "the run options hold a setting that does not exist"},
    {"Кеш должен быть создан createRuntimeCache().",
     "the cache must be one made by createRuntimeCache()"},
    {"Неизвестная настройка кеша.", "the cache options hold a setting that does not exist"},
    {"Неверная политика или границы кеша.", "the cache's policy or bounds are not valid"},
    {"Неизвестное поле бюджета.", "the budget holds a member that does not exist"},
    {"Превышена граница настройки исполнителя.", "a run option is past its limit"},
    {"Ожидается AbortSignal.", "the signal given is not an AbortSignal"},
    {"Неверные границы очереди задач.", "the task pool's bounds are not valid"},
    {"Задача должна быть функцией.", "a task must be a function"},
    {"Очередь задач закрыта.", "the task pool is closed"},
    {"Очередь задач заполнена.", "the task pool's queue is full"},
    {"Очередь обновлений заполнена.", "the session's queue of updates is full"},
    {"Неверное число параметров функции.",
     "a function was called with the wrong number of arguments"},
    {"Неверное число параметров адаптера.",
     "the tool was called with the wrong number of arguments"},
    {"sortBy требует статическую исходную функцию.",
     "sortBy needs a function declared in the program"},
    {"Неизвестный узел выражения.",
     "the compiled program holds an expression this runtime does not know"},
    {"Циклический граф функций в compiler-issued AST.",
     "the compiled program's functions call each other in a circle"},
    // Values and their types.
    {"Ожидается объект данных.", "expected a record of plain data (a JSON object)"},
    {"Ожидается плотный массив в пределах лимита.",
     "expected a list without holes, within the item limit"},
    {"Строка имеет неверный тип или превышает лимит UTF-8.",
     "a Text is longer than 65536 UTF-8 bytes (or is not a text)"},
    {"JSON-число должно быть конечным.", "a number must be finite"},
    {"Record должен содержать конечные JSON-данные без циклов.",
     "a Record must hold finite JSON data without cycles"},
    {"Truth требует yes, no или unknown; числа и Boolean не преобразуются.",
     "a Truth is the text \"yes\", \"no\" or \"unknown\"; a JSON boolean or a number is never "
     "read as one"},
    {"Int требует безопасное целое число.",
     "expected an Int: a whole number from -9007199254740991 to 9007199254740991"},
    {"Float требует конечное число.", "expected a Float: a finite number"},
    {"Record требует JSON-объект.", "expected a Record: a JSON object"},
    {"Native typed input", "an input does not fit its declared type"},
    {"Числовая операция требует числовой массив.", "the list must hold numbers only"},
    {"Предикат filter требует Truth.", "filter's function must return a Truth"},
    {"Ключ sortBy требует Int, Float или Text.", "sortBy's key must be an Int, a Float or a Text"},
    {"Конкатенация требует Text.", "`+` joins two Texts; one side is not a Text"},
    {"Конкатенация Text требует +.", "Texts are joined with `+` only"},
    {"Целочисленное деление требует Int.", "quotient needs two Ints"},
    {"slice требует Text и два Int.", "slice needs a Text, then an Int start and an Int count"},
    {"toText требует Int, Float или Truth.", "toText turns an Int, a Float or a Truth into Text"},
    {"Операция поля требует Record, Text и исходные данные поля.",
     "reading a field needs a Record and the field's name as a Text"},
    {"Text-операция требует известные типизированные данные.",
     "a text operation needs known Text values"},
    {"Неизвестное внутреннее поле исходной схемы.", "the schema has no such field"},
    {"Отсутствует проверенное внутреннее поле схемы.",
     "the schema value lacks one of its checked fields"},
    {"keys требует известный Record.", "keys needs a known Record"},
    {"Арифметика требует числовые значения.", "arithmetic needs numbers on both sides"},
    {"Логическая операция требует Truth.", "and, or and not need Truth values"},
    {"Битовая операция требует исходный обязательный Int.",
     "a bit operation needs a plain Int (not an optional one)"},
    {"parseFloat требует исходный обязательный Text.",
     "parseFloat needs a plain Text (not an optional one)"},
    {"Ожидается внутреннее значение той же схемы и compiler-issued Program.",
     "the value is not one of this schema"},
    {"asSchema требует внутренний Record и исходную схему.",
     "asSchema needs a Record and a schema declared in the program"},
    {"Ожидается внутренний Result той же декларации и compiler-issued Program.",
     "the value is not a Result of this declaration"},
    {"Небезопасный размер внутреннего Result.", "the Result's value is too large to check"},
    {"Неизвестная внутренняя декларация Result.", "the program declares no such Result"},
    {"Ожидается проверенный типизированный массив.", "expected a list of the declared item type"},
    {"Ожидается проверенный массив.", "expected a list"},
    {"Ожидаются проверенные совместимые типизированные массивы.",
     "concat needs two lists of the same item type"},
    // Limits of records and lists.
    {"Превышена глубина Record.", "a Record is nested too deeply"},
    {"Превышен размер Record.", "a Record is larger than 1048576 bytes of JSON"},
    {"Record содержит слишком много элементов.", "a Record or list holds too many items"},
    {"Record содержит слишком много полей.", "a Record holds too many fields"},
    {"Record depth limit", "a Result's value is nested too deeply"},
    {"Record member limit", "a Result's value holds too many members"},
    {"Полный массив ключей Record превышает лимит UTF-8.",
     "the Record's keys together are longer than the Text limit"},
    // Numbers.
    {"Переполнение Int.",
     "an Int result is past the exact range (-9007199254740991 to 9007199254740991)"},
    {"Для деления требуется Float.", "`/` divides Floats; for Ints use quotient"},
    {"Делитель Int не может быть нулём.", "an Int was divided by zero"},
    {"Результат Float должен быть конечным.", "a Float result is not finite (too large)"},
    {"Неизвестная унарная операция.", "the compiled program holds an unknown unary operator"},
    {"Неизвестная бинарная операция.", "the compiled program holds an unknown operator"},
    {"Неизвестное сравнение.", "the compiled program holds an unknown comparison"},
    {"Битовое значение вне диапазона unsigned32.",
     "a bit operation's value is outside 0 to 4294967295 (32 bits, unsigned)"},
    {"Число сдвига вне диапазона 0..31.", "a shift count is outside 0 to 31"},
    {"Неизвестная битовая операция.", "the compiled program holds an unknown bit operation"},
    {"Ожидается полная каноническая десятичная запись Int.",
     "parseInt needs the whole text to be an Int in plain decimal (\"42\", \"-7\"; no spaces, "
     "signs + or leading zeros)"},
    {"Ожидается хотя бы одна цифра Int.", "parseInt needs at least one digit"},
    {"Десятичная запись выходит за точный диапазон Int.",
     "the number written is past the exact Int range"},
    {"Ожидается полная десятичная запись Float.",
     "parseFloat needs the whole text to be a decimal number"},
    {"Десятичная запись вне конечного диапазона Float.",
     "the number written is past the finite Float range"},
    // Texts.
    {"Полный результат конкатенации превышает лимит UTF-8.",
     "the joined Text is longer than 65536 UTF-8 bytes"},
    {"Полный результат join превышает лимит UTF-8.",
     "join's result is longer than 65536 UTF-8 bytes"},
    {"split требует непустой разделитель.", "split needs a separator that is not empty"},
    {"split содержит слишком много частей.", "split gives more parts than a list may hold"},
    {"Полный массив split превышает лимит UTF-8.", "split's parts together are too long"},
    {"Начало и количество slice должны быть неотрицательными.",
     "slice's start and count must not be negative"},
    {"Полный JSON Text превышает исходный лимит Text.",
     "the JSON text is longer than a Text may be (65536 UTF-8 bytes)"},
    // Lists and stages.
    {"Массив filter содержит слишком много элементов.",
     "the list given to filter holds too many items"},
    {"Массив sortBy содержит слишком много элементов.",
     "the list given to sortBy holds too many items"},
    {"Результат concat содержит слишком много элементов.",
     "concat's result would hold too many items"},
    {"Результат append содержит слишком много элементов.",
     "append's result would hold too many items"},
    {"Полный результат append превышает лимит UTF-8.", "append's result is too large"},
    {"Полный результат concat превышает лимит UTF-8.", "concat's result is too large"},
    {"Полный результат filter превышает лимит UTF-8.", "filter's result is too large"},
    {"Полный результат sortBy превышает лимит UTF-8.", "sortBy's result is too large"},
    {"Полный префикс ключей sortBy превышает лимит UTF-8.", "sortBy's keys together are too large"},
    {"Полный результат each превышает лимит UTF-8.", "each's result is too large"},
    {"Полное состояние fold превышает лимит UTF-8.", "fold's state grew too large"},
    {"Полное состояние repeat превышает лимит UTF-8.", "repeat's state grew too large"},
    {"Предикат filter вернул unknown.", "filter's function returned unknown for an item"},
    {"Число повторений repeat выходит за допустимые границы.", "repeat's count is out of range"},
    {"Индекс выходит за границы массива.", "an index is outside the list"},
    {"take требует неотрицательный Int.", "take needs a count that is an Int and not negative"},
    {"Отсутствует обязательное значение DATA.",
     "a value that must be there is unknown (an absent optional value)"},
};

// A message with one variable part. The text between prefix and suffix is the name, and it is
// placed unchanged between before and after. With the adapter row, "Не подключён адаптер
// web.search." gives "no adapter is connected for `web.search`".
struct Named {
  std::string_view prefix;  // then the name, then `suffix`
  // Compared with the end of the message, not searched for, so the name may itself contain the
  // suffix. In "Missing Record field a.b." only the last period is cut off and the name is a.b.
  std::string_view suffix;
  // Quotes or backticks around the name belong to these two texts, since the name is copied as it
  // stands. The type and budget rows use none.
  std::string_view before;  // the English around the name
  std::string_view after;
};

// Rows are tried from top to bottom and the first whose prefix and suffix both fit wins. No prefix
// here begins another one, so the present order does not matter. A new row whose prefix extends an
// existing one, with the same suffix, has to go above it, or the shorter row would take its
// messages and put the extra words into the name.
constexpr Named NAMED[] = {
    {"Отсутствует вход ", ".", "the required input `", "` was not given"},
    {"Адаптер ", " требует version и invoke.", "the adapter `", "` needs a version and invoke"},
    {"Не подключён адаптер ", ".", "no adapter is connected for `", "`"},
    {"Missing Record field ", ".", "the record has no field \"", "\""},
    {"Неизвестная функция ", ".", "the program has no function `", "`"},
    {"Нет значения ", ".", "there is no value for `", "`"},
    {"Неподдерживаемый тип ", ".", "the type ", " cannot be read here"},
    {"Неверная граница ", ".", "the budget's ", " is outside its range"},
};

// Needs no length test: substr from position 0 shortens the count to what is there, so a text
// shorter than the prefix gives a shorter piece that compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length test must come first. Sizes are unsigned, so with a suffix longer than the text the
// subtraction would wrap to a huge position and substr would throw std::out_of_range.
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// "Для NAME требуется capability CAP."
std::optional<std::string> capability(std::string_view m) {
  // The spaces inside these pieces matter, because they keep the name and the capability free of
  // blanks when the text is cut. Lengths and positions are counted in bytes, not letters: in UTF-8
  // the head is 7 bytes long, two for each of its three Cyrillic letters and one for the space.
  constexpr std::string_view head = "Для ", mid = " требуется capability ";
  // Besides rejecting other messages, this makes sure that the last byte is the period which the
  // length of the capability leaves out below.
  if (!startsWith(m, head) || !endsWith(m, ".")) return std::nullopt;
  std::size_t at = m.find(mid);
  if (at == std::string_view::npos) return std::nullopt;
  // Take "Для tools.call требуется capability net." in UTF-8. The head fills 7 bytes and the name
  // 10, so the middle piece is found at 17. It is 31 bytes long, so the capability starts at 48,
  // and of the 52 bytes in all 52 - 1 - 17 - 31 = 3 remain for it: net.
  std::string name(m.substr(head.size(), at - head.size()));
  std::string cap(m.substr(at + mid.size(), m.size() - 1 - at - mid.size()));
  return "`" + name + "` needs the capability `" + cap + "`";
}

// "Schema S, field "f", expected T, index=N." Only a list item's index is
// the author's; -1 says there is none.
std::optional<std::string> schemaField(std::string_view m) {
  // The head is 7 ASCII bytes, which is where the 7 in the schema cut below comes from. Changing
  // the text here means changing that number too.
  if (!startsWith(m, "Schema ") || !endsWith(m, ".")) return std::nullopt;
  // The first field marker ends the schema name, while the other two markers are searched from the
  // end. A field key that happens to contain ", expected " or ", index=" is therefore not cut in
  // the middle.
  std::size_t field = m.find(", field \"");
  std::size_t expected = m.rfind(", expected ");
  std::size_t index = m.rfind(", index=");
  // A missing marker or a wrong order means the message has another shape, and it is left to the
  // caller's fallback. The order test also protects the lengths below: each marker has a comma
  // only at its start, so two of them cannot overlap, and once they stand in order none of the
  // subtractions can go below zero.
  if (field == std::string_view::npos || expected == std::string_view::npos ||
      index == std::string_view::npos || !(field < expected && expected < index))
    return std::nullopt;
  // Trace of `Schema Hit, field "tags", expected Text[], index=2.`: the markers stand at 10, 24
  // and 41. The schema is the 3 bytes from 7, the key the 6 bytes from 18 with its quotes, the
  // type the 6 bytes from 35, and the position the single byte at 49, before the final period. The
  // result is `item 2 of field "tags" of schema Hit must be a Text`.
  std::string schema(m.substr(7, field - 7));
  std::string key(m.substr(field + 8, expected - field - 8));  // quoted
  std::string type(m.substr(expected + 11, index - expected - 11));
  std::string position(m.substr(index + 8, m.size() - 1 - index - 8));
  // The position stays text and is shown as the runtime wrote it, with no conversion or shift. An
  // empty one is treated like -1, and the sentence then speaks of the whole field.
  if (!position.empty() && position != "-1") {
    // Only one [] is removed, because the index points into the outermost list: for Text[][] the
    // item is a Text[]. A type that is just [] has nothing in front of the brackets and is kept
    // whole.
    std::string item =
        type.size() > 2 && endsWith(type, "[]") ? type.substr(0, type.size() - 2) : type;
    return "item " + position + " of field " + key + " of schema " + schema + " must be a " + item;
  }
  // Here the full type is named, since the field itself is at fault: the traced message with
  // index=-1 would end in `must hold a Text[]`.
  return "field " + key + " of schema " + schema + " must hold a " + type;
}

// A code and its sentence. The code is compared whole and with its case. These sentences are fixed
// and have no slot for a name: RECORD_FIELD only says that the record has no such field, where the
// pattern for a missing Record field quotes which one. That is why runtimeHeadline prefers a
// recognised message.
struct CodeText {
  std::string_view code;
  std::string_view english;
};

// Codes whose responses carry no message (the broker's and the host's), and
// a sentence for every runtime code in case its message is one not known
// here.
constexpr CodeText CODES[] = {
    {"NATIVE_TARGET_BINDING", "the runner's profile does not run this program"},
    {"NATIVE_PROFILE_UNSUPPORTED", "the runner's profile does not run this program"},
    {"NATIVE_REQUEST", "the runner refused the request"},
    {"NATIVE_TRANSPORT_LIMIT", "the request or response is larger than the runner allows"},
    {"NATIVE_BRIDGE_FRAME", "the broker sent a reply frame the runner could not read"},
    {"NATIVE_BRIDGE_LIMIT", "the tool's reply is larger than a reply frame holds (65536 bytes)"},
    {"NATIVE_BRIDGE_SEQUENCE", "the broker answered a tool call that was not made"},
    {"NATIVE_BRIDGE_HOST", "the broker could not answer the tool call"},
    {"NATIVE_HOST_FAILURE", "the runner failed outside the program (its host)"},
    {"NATIVE_TIMEOUT", "the runner's own deadline of 20 seconds passed"},
    {"MCP_ARGUMENT", "the tool refused the call's argument"},
    {"MCP_RESULT", "the tool call failed: the tool gave no usable result"},
    {"MCP_IDENTITY", "the tool answered for another call"},
    {"AGENT_TIMEOUT", "the tool did not answer in time"},
    {"CANCELLED", "the run was cancelled"},
    {"AGENT_INTENT_PENDING", "the tool call is still pending"},
    {"AGENT_REPLAY_MISSING", "a replay has no recorded answer for the tool call"},
    {"AGENT_INTENT_CONFLICT", "the tool call conflicts with one already recorded"},
    {"AGENT_JOURNAL_LIMIT", "the tool call journal is full"},
    {"EXECUTION_FAILURE", "the run failed"},
    {"STEP_BUDGET", "the run used up its step budget (maxSteps)"},
    {"DEADLINE", "the run's time ran out (deadlineMs)"},
    {"OUTPUT_BUDGET", "the run's receipt is larger than its output budget (maxOutputBytes)"},
    {"ADAPTER_BUDGET", "the run used up its tool-call budget (maxAdapterCalls)"},
    {"ADAPTER_USAGE", "the tool's usage report is not valid"},
    {"VALUE_TYPE", "a value is not of the type the program reads it as"},
    {"VALUE_SCHEMA", "expected a record of plain data (a JSON object)"},
    {"ARRAY_SCHEMA", "expected a list of the declared item type"},
    {"TEXT_LIMIT", "a Text is longer than 65536 UTF-8 bytes"},
    {"RECORD_LIMIT", "a Record is too large, too deep or holds too many members"},
    {"INPUT_LIMIT", "the inputs are larger than the runtime accepts"},
    {"INPUT_SCHEMA", "an input was given that the program does not declare"},
    {"MISSING_INPUT", "a required input was not given"},
    {"INT_OVERFLOW",
     "an Int result is past the exact range (-9007199254740991 to 9007199254740991)"},
    {"INTEGER_DIVISION", "`/` divides Floats; for Ints use quotient"},
    {"INT_DIV_ZERO", "an Int was divided by zero"},
    {"FLOAT_OVERFLOW", "a Float result is not finite (too large)"},
    {"OPERATOR", "an operator was used on values it does not take"},
    {"INT_BITS_VALUE", "a bit operation's value is outside 0 to 4294967295 (32 bits, unsigned)"},
    {"INT_BITS_SHIFT", "a shift count is outside 0 to 31"},
    {"EXPRESSION_KIND", "the compiled program holds something this runtime does not run"},
    {"INT_PARSE_SYNTAX", "parseInt needs the whole text to be an Int in plain decimal"},
    {"INT_PARSE_RANGE", "the number written is past the exact Int range"},
    {"FLOAT_PARSE_SYNTAX", "parseFloat needs the whole text to be a decimal number"},
    {"FLOAT_PARSE_RANGE", "the number written is past the finite Float range"},
    {"TEXT_CONCAT_BYTES", "the joined Text is longer than 65536 UTF-8 bytes"},
    {"TEXT_JOIN_BYTES", "join's result is longer than 65536 UTF-8 bytes"},
    {"TEXT_SPLIT_SEPARATOR", "split needs a separator that is not empty"},
    {"TEXT_SPLIT_ITEMS", "split gives more parts than a list may hold"},
    {"TEXT_SPLIT_BYTES", "split's parts together are too long"},
    {"TEXT_SLICE_RANGE", "slice's start and count must not be negative"},
    {"JSON_TEXT_BYTES", "the JSON text is longer than a Text may be (65536 UTF-8 bytes)"},
    {"APPEND_ITEMS", "append's result would hold too many items"},
    {"APPEND_RESULT_BYTES", "append's result is too large"},
    {"CONCAT_ITEMS", "concat's result would hold too many items"},
    {"CONCAT_RESULT_BYTES", "concat's result is too large"},
    {"FILTER_ITEMS", "the list given to filter holds too many items"},
    {"FILTER_RESULT_BYTES", "filter's result is too large"},
    {"FILTER_PREDICATE_UNKNOWN", "filter's function returned unknown for an item"},
    {"SORT_ITEMS", "the list given to sortBy holds too many items"},
    {"SORT_KEYS_BYTES", "sortBy's keys together are too large"},
    {"SORT_RESULT_BYTES", "sortBy's result is too large"},
    {"EACH_RESULT_BYTES", "each's result is too large"},
    {"FOLD_STATE_BYTES", "fold's state grew too large"},
    {"REPEAT_COUNT", "repeat's count is out of range"},
    {"REPEAT_STATE_BYTES", "repeat's state grew too large"},
    {"RECORD_KEYS_BYTES", "the Record's keys together are longer than the Text limit"},
    {"ARRAY_INDEX", "an index is outside the list"},
    {"TAKE_COUNT", "take needs a count that is an Int and not negative"},
    {"RECORD_FIELD", "the record has no such field"},
    {"OPTIONAL_ABSENT", "a value that must be there is unknown (an absent optional value)"},
    {"SCHEMA_FIELD_MISSING", "the record lacks a field its schema requires"},
    {"SCHEMA_FIELD_TYPE", "a field does not hold the type its schema declares"},
    {"SCHEMA_FIELD_ITEM_TYPE",
     "an item of a list field does not hold the type its schema declares"},
    {"MISSING_REFERENCE", "a name has no value"},
    {"UNKNOWN_FUNCTION", "the program has no such function"},
    {"FUNCTION_ARGUMENTS", "a function was called with the wrong number of arguments"},
    {"CAPABILITY_REQUIRED", "a call needs a capability the run was not given"},
    {"MISSING_ADAPTER", "no adapter is connected for the tool"},
    {"ADAPTER_ARGUMENTS", "the tool was called with the wrong number of arguments"},
    {"UNCOMPILED_PROGRAM", "only a program issued by the compiler can be run"},
    {"PROGRAM_VERSION", "the compiled program is of a version this runtime does not run"},
    {"OPTIONS_SCHEMA", "the run options are not valid"},
    {"ADAPTER_SCHEMA", "an adapter needs a version and invoke"},
    {"CACHE_SCHEMA", "the cache or its options are not valid"},
    {"BUDGET_SCHEMA", "the budget is not valid"},
    {"SIGNAL_SCHEMA", "the signal given is not an AbortSignal"},
    {"POOL_LIMIT", "the task pool's bounds are not valid"},
    {"TASK_TYPE", "a task must be a function"},
    {"POOL_CLOSED", "the task pool is closed"},
    {"QUEUE_FULL", "a queue is full"},
    {"CRYPTO_UNAVAILABLE", "SHA-256 is not available"},
};

}  // namespace

// Tries the narrowest form first: equal text, then one name, then the two parsers. "Для деления
// требуется Float." shows how close the forms are, as it begins like a capability message but is
// answered from the fixed table.
std::optional<std::string> englishRuntimeMessage(std::string_view m) {
  for (const Exact& e : EXACT)
    if (e.message == m) return std::string(e.english);
  // The size must be strictly greater than prefix and suffix together, which demands a name of at
  // least one byte and keeps the two from sharing bytes. "Missing Record field ." is 22 bytes,
  // exactly 21 + 1, so it does not match.
  for (const Named& n : NAMED)
    if (startsWith(m, n.prefix) && endsWith(m, n.suffix) &&
        m.size() > n.prefix.size() + n.suffix.size()) {
      // For "Missing Record field title." the length is 27 - 21 - 1 = 5, which leaves title, and
      // the sentence becomes `the record has no field "title"`.
      std::string_view name =
          m.substr(n.prefix.size(), m.size() - n.prefix.size() - n.suffix.size());
      return std::string(n.before) + std::string(name) + std::string(n.after);
    }
  // No row above starts with the head of either parser, and their two heads differ, so at most one
  // of them can answer and their order is free.
  if (auto c = capability(m)) return c;
  if (auto s = schemaField(m)) return s;
  // Nothing means that the wording is unknown, not that there was no failure. A caller has to
  // supply its own text, as runtimeHeadline does.
  return std::nullopt;
}

// Scans the table for an equal code. An unlisted code gives nothing, so a new runtime code needs a
// row in CODES to get more than the bare fallback sentence.
std::optional<std::string> englishRuntimeCode(std::string_view code) {
  for (const CodeText& c : CODES)
    if (c.code == code) return std::string(c.english);
  return std::nullopt;
}

// The message comes first because it can name the input, field or tool concerned. An empty message
// matches no table row and no parser, so a response without one goes straight to its code:
// DEADLINE with an empty message gives "the run's time ran out (deadlineMs)".
std::string runtimeHeadline(std::string_view code, std::string_view message) {
  if (auto e = englishRuntimeMessage(message)) return *e;
  if (auto e = englishRuntimeCode(code)) return *e;
  // The last resort shows the raw code, so the reader still has something to look up. The unknown
  // message is not included, so a caller that wants it shown must print it separately.
  return "the run failed with " + std::string(code);
}

}  // namespace kestu::tools
