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
  // The dataflow graph of the open file's project (the server's kestu.graph
  // command), in a webview that runs no script.
  let panel;
  context.subscriptions.push(
    vscode.commands.registerCommand("kestu.showGraph", async () => {
      const editor = vscode.window.activeTextEditor;
      if (!editor || editor.document.languageId !== "kestu") {
        vscode.window.showInformationMessage("Open a .kestu file to see its project's dataflow.");
        return;
      }
      const result = await client.sendRequest("workspace/executeCommand", {
        command: "kestu.graph",
        arguments: [editor.document.uri.toString()],
      });
      if (!result || !result.ok) {
        vscode.window.showWarningMessage(`No graph: ${result ? result.message : "no answer"}.`);
        return;
      }
      if (!panel) {
        panel = vscode.window.createWebviewPanel("kestuGraph", "Kestu dataflow", vscode.ViewColumn.Beside, {
          enableScripts: false,
        });
        panel.onDidDispose(() => (panel = undefined));
      }
      panel.title = `Dataflow of ${result.program}`;
      panel.webview.html =
        '<!DOCTYPE html><html><head><meta charset="utf-8">' +
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">" +
        '</head><body style="background:white;margin:0;overflow:auto">' +
        result.svg +
        "</body></html>";
    }),
  );
  return client.start();
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
