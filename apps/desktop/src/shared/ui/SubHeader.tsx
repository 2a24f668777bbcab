// The header of the screens reached from the main menu: "← Back" and the title.
export function SubHeader({ title, id }: { title: string; id: string }) {
  return (
    <div className="qv-subheader">
      <a className="qv-back-link" href="#/main" aria-label="Back to the main window">
        ← Back
      </a>
      <h1 id={id}>{title}</h1>
    </div>
  );
}
