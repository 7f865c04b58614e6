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
  // Formatting comes from the server (kestu fmt's layout); on save only when
  // the user asks for it with kestu.formatOnSave.
  context.subscriptions.push(
    vscode.workspace.onWillSaveTextDocument((event) => {
      if (event.document.languageId !== "kestu") return;
      if (!vscode.workspace.getConfiguration("kestu", event.document.uri).get("formatOnSave")) return;
      event.waitUntil(
        vscode.commands
          .executeCommand("vscode.executeFormatDocumentProvider", event.document.uri, {
            tabSize: 2,
            insertSpaces: true,
          })
          .then((edits) => edits || []),
      );
    }),
  );
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
