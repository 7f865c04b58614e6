// Starts `kestu lsp` for .kestu files. The server finds each file's project
// itself (see editors/README.md), so the client only passes documents.
const vscode = require("vscode");
const { LanguageClient, TransportKind } = require("vscode-languageclient/node");

let client;

function activate(context) {
  const command = vscode.workspace.getConfiguration("kestu").get("serverPath") || "kestu";
  const server = { command, args: ["lsp"], transport: TransportKind.stdio };
  client = new LanguageClient(
    "kestu",
    "Kestu",
    { run: server, debug: server },
    {
      documentSelector: [{ scheme: "file", language: "kestu" }],
      synchronize: { fileEvents: vscode.workspace.createFileSystemWatcher("**/*.kestu") },
    },
  );
  context.subscriptions.push({ dispose: () => client && client.stop() });
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
