// A confirmation of the account screens: a title, what it does, cancel and
// the confirming action.
import { Dialog } from "../library/Dialog";

export function Confirm(props: { title: string; text: string; cancel: string; confirm: string; onCancel: () => void; onConfirm: () => void }) {
  return (
    <Dialog title={props.title} description={props.text} onClose={props.onCancel}>
      <div className="lr-modal-actions">
        <button type="button" className="lr-button" onClick={props.onCancel}>
          {props.cancel}
        </button>
        <button type="button" className="lr-button lr-button-primary" onClick={props.onConfirm}>
          {props.confirm}
        </button>
      </div>
    </Dialog>
  );
}
