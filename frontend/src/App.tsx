export const appName = 'Dovira';

export function App() {
  return (
    <main className="app">
      <h1>{appName}</h1>
    </main>
  );
}
