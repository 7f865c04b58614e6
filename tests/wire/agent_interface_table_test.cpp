// The constant record of the agent interface table must be exactly what the
// compiler's own check of the table yields, and the profile check against
// the constant must agree with the check against the table's value form.
#include "wire/agent_interface_table.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "compiler/compiler.h"
#include "wire/agent_interfaces.h"
#include "wire/validate_program.h"
#include "wire/wire.h"

namespace kestu::wire {
namespace {

compiler::ProgramPtr compileAgainstValue(std::u16string_view source) {
  base::MapBuilder options;
  options.set("interfaces", AGENT_INTERFACES);
  return compiler::compileModule(source, base::Value(options.build()));
}

TEST(AgentInterfaceTable, ConstantIsWhatTheContractCompileYields) {
  const auto contract =
      compileAgainstValue(u"kestusky __project_contract { input value: Int = 0 output value }");
  const compiler::InterfaceTable& constant = *validatedAgentInterfaces();
  ASSERT_EQ(contract->interfaces.size(), constant.size());
  for (std::size_t i = 0; i < constant.size(); ++i) {
    SCOPED_TRACE(base::toUtf8(constant[i].first));
    EXPECT_EQ(contract->interfaces[i].first, constant[i].first);
    EXPECT_EQ(contract->interfaces[i].second.params, constant[i].second.params);
    EXPECT_EQ(contract->interfaces[i].second.result, constant[i].second.result);
    EXPECT_EQ(contract->interfaces[i].second.effects, constant[i].second.effects);
  }
}

TEST(AgentInterfaceTable, ProfileCheckAgreesWithTheValueForm) {
  const char16_t* source =
      u"effect fn ask(r: Record) -> Record { return tools.call(r) } "
      u"kestusky p { use tools derive a: Record = ask({}) output a }";
  const auto fromValue = compileAgainstValue(source);
  const auto fromConstant = compiler::compileModule(source, *validatedAgentInterfaces());
  EXPECT_EQ(base::toJson(validateProgram(*fromConstant)),
            base::toJson(validateProgram(*fromValue, AGENT_INTERFACES)));
  EXPECT_EQ(base::toJson(validateProgram(*fromValue)),
            base::toJson(validateProgram(*fromValue, AGENT_INTERFACES)));

  // A program compiled against another table fails both checks alike.
  base::MapBuilder smaller(AGENT_INTERFACES.asMap());
  smaller.remove(u"memory.select");
  base::MapBuilder options;
  options.set("interfaces", base::Value(smaller.build()));
  const auto other = compiler::compileModule(source, base::Value(options.build()));
  for (int constantForm = 0; constantForm < 2; ++constantForm) {
    try {
      constantForm ? validateProgram(*other) : validateProgram(*other, AGENT_INTERFACES);
      ADD_FAILURE() << "a differing table passed";
    } catch (const NativeToolsDiagnostic& e) {
      EXPECT_EQ(e.code(), "NATIVE_TARGET_BINDING");
    }
  }
}

}  // namespace
}  // namespace kestu::wire
