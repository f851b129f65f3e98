// Small builders shared by the panels.

export function section(root, title, key) {
  const element = document.createElement('section');
  element.className = 'section';
  element.dataset.panel = key;
  const heading = document.createElement('h2');
  heading.textContent = title;
  const body = document.createElement('div');
  body.className = 'body';
  element.append(heading, body);
  root.append(element);
  return body;
}

export function button(text, onClick, { name = '', title = '' } = {}) {
  const element = document.createElement('button');
  element.type = 'button';
  element.textContent = text;
  if (name) element.name = name;
  if (title) element.title = title;
  element.addEventListener('click', onClick);
  return element;
}

export function row(...children) {
  const element = document.createElement('div');
  element.className = 'row';
  element.append(...children);
  return element;
}

export function labelled(text, control) {
  const element = document.createElement('label');
  element.className = 'labelled';
  const caption = document.createElement('span');
  caption.textContent = text;
  element.append(caption, control);
  return element;
}

export function input(type, attributes = {}) {
  const element = document.createElement('input');
  element.type = type;
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  return element;
}

// Runs an action of a control; the control is disabled meanwhile, errors reach the messages.
export async function act(app, control, action) {
  if (control) control.disabled = true;
  try {
    return await action();
  } catch (error) {
    app.messages.error(error);
    return undefined;
  } finally {
    if (control) control.disabled = false;
  }
}
