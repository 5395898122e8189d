// The root of the interface; the screens mount below it.
export function App() {
  return (
    <main className="lr-start">
      <img className="lr-start-logo" src="/icon.svg" alt="" width={96} height={96} />
      <h1 className="lr-start-title">Lorvix</h1>
    </main>
  );
}
